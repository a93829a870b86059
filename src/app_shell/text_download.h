// Text reports saved into the user's Downloads folder (save_text_download):
// the only files the back end writes. A report is a new file named
// "{milliseconds}-{filename}"; an existing file is never replaced, and a
// failed save leaves nothing behind. A missing Downloads folder is made (for
// the owner only). Touches the Downloads folder only, through the path
// service for its place and POSIX calls for the folder and the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"

namespace cvn::app_shell {

inline constexpr std::size_t MAX_TEXT_DOWNLOAD_BYTES = 2'000'000;
inline constexpr std::size_t MAX_DOWNLOAD_NAME_BYTES = 120;

inline constexpr const char* INVALID_TEXT_EXPORT = "Invalid text export";
inline constexpr const char* DOWNLOADS_UNAVAILABLE = "Downloads folder unavailable";
inline constexpr const char* CLOCK_UNAVAILABLE = "Clock unavailable";
inline constexpr const char* UNABLE_TO_CREATE = "Unable to create download";
inline constexpr const char* UNABLE_TO_SAVE = "Unable to save download";

// 1 to 120 bytes of [A-Za-z0-9._-], ending in ".md" or ".txt".
bool is_valid_download_name(std::string_view name);

struct DownloadOptions {
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Write through an unnamed file (O_TMPFILE) linked in at the end when
    // the folder's file system has them; false forces the named-file path.
    bool use_unnamed_file = true;
};

// Writes `content` as a new file "{milliseconds}-{filename}" in `folder`,
// made first with any missing folder above it; answers the file's full
// path. The checks and texts of save_text_download.
Result<std::string> write_text_download(const Result<std::string>& folder, const std::string& filename,
                                        const std::string& content, const DownloadOptions& options = {});

// The command body: the Downloads folder of the path service.
Result<std::string> save_text_download(platform::App& app, const std::string& filename, const std::string& content);

}  // namespace cvn::app_shell
