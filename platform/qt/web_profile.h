// The web engine's profile that the program's windows share. Internal to the desktop backend.
#pragma once

#include <QObject>
#include <QWebEngineProfile>
#include <filesystem>

#include "platform/result.h"

namespace bx::qt {

// A new profile, owned by parent, that keeps what the pages store in the data folder, or keeps
// nothing when there is no data folder.
QWebEngineProfile* new_web_profile(const Result<std::filesystem::path>& dir, QObject* parent);

}  // namespace bx::qt
