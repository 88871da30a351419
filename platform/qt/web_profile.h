// The web engine's profile that the program's windows share. Internal to the desktop backend.
#pragma once

#include <QObject>
#include <QWebEngineProfile>
#include <chrono>
#include <filesystem>

#include "platform/result.h"

namespace bx::qt {

// A new profile, owned by parent, that keeps what the pages store in the data folder, or keeps
// nothing when there is no data folder.
QWebEngineProfile* new_web_profile(const Result<std::filesystem::path>& dir, QObject* parent);

// Deletes the profile (its pages gone already) and waits until the engine has written out and
// closed the stores it keeps in the profile's folder (its caches left out), but no longer than
// limit: false when a store there was still open then. The engine closes its stores on threads of
// its own once the profile is gone, and does not wait for them as it shuts down: a store still open
// when the process ends loses what it held in memory (a new cookie is written out only up to half a
// minute later).
bool close_web_profile(QWebEngineProfile* profile, std::chrono::milliseconds limit);

}  // namespace bx::qt
