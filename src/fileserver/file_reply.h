#pragma once

#include <sys/stat.h>

#include <string>

#include <asio/awaitable.hpp>

#include "fileserver/open_file.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace fileserver {

// Sets Last-Modified from the status's modification time, unless that time is unknown (exactly
// the Unix epoch).
void setLastModified(http::ResponseWriter& w, const struct stat& status);

// Answers with the content of the opened regular file `file`, whose base name is `name`.
asio::awaitable<void> serveFile(http::ResponseWriter& w, http::Request& r, const std::string& name,
                                const OpenFile& file);

}  // namespace fileserver
