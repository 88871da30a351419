// Our strings, UTF-8 throughout, as the toolkit's.
#pragma once

#include <QString>
#include <string>

namespace bx::qt {

inline QString qstr(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

}  // namespace bx::qt
