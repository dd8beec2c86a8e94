#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "fileserver/open_file.h"
#include "http/response_writer.h"

namespace fileserver {

// The href attribute text of a listing entry: the display name with every byte outside the
// unreserved set percent-encoded, "*" alone kept, "./" in front when a ":" comes before the
// first "/", and "&" written as "&amp;" so that the attribute decodes to that URL.
std::string listingHref(std::string_view displayName);

// The five-byte HTML escaping of a link text.
std::string htmlEscape(std::string_view text);

// Writes the listing page of `dir` (status 200), or the 500 reply when its entries cannot
// be read.
asio::awaitable<void> listDirectory(http::ResponseWriter& w, const OpenFile& dir);

}  // namespace fileserver
