#pragma once

#include <string>
#include <string_view>

namespace vexmora {

// The last segment of an absolute URL's path, percent escapes kept; "image.img.xz" when the text
// is no URL, its path does not begin with "/" or the segment is empty.
std::string url_file_name(std::string_view url);

}  // namespace vexmora
