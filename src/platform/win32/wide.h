// Conversions between our UTF-8 texts and the UTF-16 of the wide Win32 API.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace orvo
