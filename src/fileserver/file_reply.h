#pragma once

#include <sys/stat.h>

#include <string>

#include <asio/awaitable.hpp>

#include "fileserver/open_file.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace fileserver {

// Sets Last-Modified from the status's modification time, unless that time is unknown.
void setLastModified(http::ResponseWriter& w, const struct stat& status);

// The 304 reply: Content-Type and Content-Length go, no body.
void sendNotModified(http::ResponseWriter& w);

// Answers with the content of the opened regular file `file`, whose base name is `name`:
// preconditions (304, 412), content type, byte ranges (206, 416) or the whole file (200).
// The body is copied from the file as it is sent, through one bounded buffer.
asio::awaitable<void> serveFile(http::ResponseWriter& w, http::Request& r, const std::string& name,
                                OpenFile& file);

}  // namespace fileserver
