#pragma once

#include "http/handler.h"

namespace server {

// The step every request passes, whatever its protocol: answers "OPTIONS *" itself, hands
// everything else to the handler chain, and warns about semicolons in the query afterwards.
class Dispatch final : public http::Handler {
public:
    explicit Dispatch(http::Handler& next_) : next(next_) {}
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

private:
    http::Handler& next;
};

}  // namespace server
