#include "http/reply_plan.h"

#include "http/body_sniff.h"
#include "http/status.h"
#include "http/text.h"

namespace http {

std::int64_t declaredContentLength(ReplyProtocol protocol, const Header& fields) {
    const std::string* value = fields.get("Content-Length");
    if (value == nullptr) return -1;
    const std::string_view text = *value;
    return parseDecimal(protocol == ReplyProtocol::Http1 ? trimOws(text) : text).value_or(-1);
}

ReplyPlan planReply(ReplyProtocol protocol, int status, Header& fields, bool isHead, bool handlerDone,
                    std::string_view firstChunk) {
    const bool http1 = protocol == ReplyProtocol::Http1;
    ReplyPlan plan;
    plan.allowsBody = statusAllowsBody(status);
    plan.declaredLength = declaredContentLength(protocol, fields);
    // HTTP/2 sends the length from the plan, never the handler's text; both drop an unparsable one.
    if (!http1 || plan.declaredLength < 0) fields.erase("Content-Length");

    // On HTTP/1.x a handler's Transfer-Encoding says it frames and encodes the body itself.
    const bool handlerFrames = http1 && fields.has("Transfer-Encoding");
    // A HEAD handler that wrote nothing says nothing about the length: 0 would be a guess.
    if (handlerDone && plan.allowsBody && plan.declaredLength < 0 && !handlerFrames &&
        (!isHead || !firstChunk.empty())) {
        plan.autoLength = static_cast<std::int64_t>(firstChunk.size());
    }
    const std::string* encoding = fields.get("Content-Encoding");
    const bool encoded = encoding != nullptr && !encoding->empty();
    if (plan.allowsBody && !fields.has("Content-Type") && !encoded && !handlerFrames && !firstChunk.empty()) {
        plan.sniffedType = sniffContentType(firstChunk);
    }
    plan.addDate = !fields.has("Date");

    if (http1 && !plan.allowsBody) {
        fields.erase("Content-Length");
        fields.erase("Transfer-Encoding");
        // A 304 stands for the stored reply, whose type the client already has.
        if (status == 304) fields.erase("Content-Type");
    }
    return plan;
}

}  // namespace http
