/*
 * Implements the request reader and the response writers declared beside it. `RequestReader::step`
 * feeds the connection's buffer to a Beast parser whose header fields live in a `FieldArena`. When
 * the header first completes, `check_header` vets line folding, `Host` and `Transfer-Encoding`.
 * When the message completes, `finish` counts the trailers against the header limit and then drops
 * them. Every refusal passes through `fail`, which latches the status so later steps keep
 * returning failed. `read_requests` drives a fresh reader for each pipelined request over one
 * shared buffer.
 */
#include "platform/web/wire.hpp"
#include "platform/web/bump.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace taloran::web {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Case-insensitive equality in the C locale: the sizes must match, so "Chunked" equals "chunked"
// but "chunked " does not.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A token as HTTP defines it: letters, digits and the listed punctuation, at least one character;
// an empty string is not a token.
bool is_token(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// Strips only spaces and tabs, the optional whitespace around list elements and field values; CR
// and LF are left in place.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// 0 when the Transfer-Encoding fields frame the body as chunked and nothing else, else the status to refuse
// with.
int check_transfer_codings(const RequestReader::Message& msg, std::string& reason) {
    // Collects the codings of every Transfer-Encoding field in order, so "gzip" in one field and
    // "chunked" in a later one read as [gzip, chunked].
    std::vector<std::string_view> codings;
    for (const auto& f : msg) {
        if (f.name() != http::field::transfer_encoding) continue;
        std::string_view rest = f.value();
        // Splits on commas; empty elements such as those in "chunked,,", or a field made only of
        // commas, are skipped rather than counted.
        while (true) {
            auto comma = rest.find(',');
            std::string_view element = trim_ows(rest.substr(0, comma));
            if (!element.empty()) {
                auto semi = element.find(';');
                std::string_view coding = trim_ows(element.substr(0, semi));
                // Parameters are tolerated on other codings, but "chunked;x=1" is malformed, since
                // chunked takes no parameters.
                if (!is_token(coding) || (semi != std::string_view::npos && ieq(coding, "chunked"))) {
                    reason = "malformed Transfer-Encoding";
                    return 400;
                }
                codings.push_back(coding);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Reached when every field held only empty elements: there is nothing to frame the body with.
    if (codings.empty()) {
        reason = "empty Transfer-Encoding";
        return 400;
    }
    // Anything but one final "chunked" leaves the body's end undecidable: a second request could hide in it.
    if (!ieq(codings.back(), "chunked") ||
        std::count_if(codings.begin(), codings.end(), [](std::string_view c) { return ieq(c, "chunked"); }) !=
            1) {
        reason = "Transfer-Encoding does not end in one chunked";
        return 400;
    }
    // "gzip, chunked" passes the chunked checks but has two codings, so it is answered 501;
    // "chunked" alone returns 0.
    if (codings.size() > 1) {
        reason = "transfer coding not implemented";
        return 501;
    }
    return 0;
}

// Whether `pending` starts with a whole last-chunk line ("0", extensions, CRLF): what follows is the trailer
// section.
bool is_last_chunk(std::string_view pending) {
    // A leading CRLF is the end of the preceding chunk's data, which may still sit in front of the
    // size line.
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    auto eol = pending.find("\r\n");
    // The size must be all zeros: for "00\r\n", size_end is 2, which equals eol, so the result is
    // true; for "10\r\n", size_end is 0, so the result is false.
    auto size_end = pending.find_first_not_of('0');
    // Without a whole line it cannot yet tell, so it answers false; the caller then treats the
    // held bytes as a chunk-size line.
    if (eol == std::string_view::npos || size_end == 0 || size_end > eol) return false;
    return size_end == eol || pending[size_end] == ';' || pending[size_end] == ' ' ||
           pending[size_end] == '\t';
}

}  // namespace

namespace detail {

// Carves from the inline block, tracking the offset in `used_`; requests that do not fit are left
// to `bump_allocate`.
void* FieldArena::allocate(std::size_t size, std::size_t align) {
    return bump_allocate(block_, sizeof block_, used_, size, align);
}

void FieldArena::deallocate(void* p, std::size_t size, std::size_t align) noexcept {
    auto* bytes = static_cast<unsigned char*>(p);
    // A pointer inside the block is never freed; only the most recent allocation is reclaimed, by
    // winding `used_` back. Anything else in the block stays used until the reader goes.
    if (!std::less<const void*>{}(p, block_) && std::less<const void*>{}(p, block_ + sizeof block_)) {
        if (bytes + size == block_ + used_)
            used_ = static_cast<std::size_t>(bytes - block_);  // the latest: room again
        return;
    }
    ::operator delete(p, std::align_val_t(align));
}

}  // namespace detail

RequestReader::RequestReader(ReadLimits limits)
    : limits_(limits), parser_(Message::header_type(detail::ArenaAllocator<char>(&arena_))) {
    // Beast takes the header limit as a 32-bit count, so a larger configured limit is clamped
    // rather than truncated.
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
    parser_.body_limit(limits_.body_limit);
    // Beast keeps a reference to this callback, so it is stored in a member that lives as long as
    // the parser. Extension bytes add to `meta_bytes_`, which starts at the header size, so header
    // and extensions share one limit.
    on_chunk_header_ = [this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        meta_bytes_ += extensions.size();
        if (meta_bytes_ > limits_.header_limit) ec = http::error::bad_chunk_extension;
    };
    parser_.on_chunk_header(on_chunk_header_);
}

// Latches the failure: `step` returns failed at once from then on, and `status()` and `reason()`
// hold the answer.
RequestReader::Event RequestReader::fail(int status, std::string reason) {
    failed_ = true;
    status_ = status;
    reason_ = std::move(reason);
    return Event::failed;
}

RequestReader::Event RequestReader::step(beast::flat_buffer& buffer) {
    if (failed_) return Event::failed;
    for (;;) {
        // Once the parser is done, each later call goes to `finish`, which runs its trailer check
        // only once.
        if (parser_.is_done()) return finish();
        auto data = buffer.data();
        beast::error_code ec = http::error::need_more;
        std::size_t n = 0;
        if (data.size() > 0) {
            // The header check runs exactly once, on the `put` that completes the header, while
            // those bytes are still in the buffer to scan.
            bool header_was_done = parser_.is_header_done();
            try {
                n = parser_.put(data, ec);
            } catch (const std::length_error&) {
                // A field longer than the parser's fields can hold (64 KiB), where the limits allow that
                // much.
                return fail(431, "header field too large");
            }
            if (!header_was_done && parser_.is_header_done()) {
                // The header was parsed from these n bytes in one piece; they are still in the buffer.
                if (check_header({static_cast<const char*>(data.data()), n}) == Event::failed)
                    return Event::failed;
            }
            buffer.consume(n);
        }
        // An error-free `put` that takes nothing and leaves the message unfinished is treated like
        // need_more: the parser wants a longer piece.
        if (ec == http::error::need_more || (!ec && n == 0 && !parser_.is_done())) {
            // Once the header is done, what is left unconsumed is an unfinished line. With a
            // header_limit of 16384 and meta_bytes_ of 1000, more than 15384 held bytes fail.
            if (parser_.is_header_done() &&
                buffer.size() > limits_.header_limit - std::min(meta_bytes_, limits_.header_limit)) {
                // A chunk-size line or the trailer section waits in the buffer for its end: bound what it
                // holds.
                std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
                return is_last_chunk(pending) ? fail(431, "trailer fields too large")
                                              : fail(400, "chunk extensions too long");
            }
            // "100 Continue" is offered at most once, and only when no body bytes have arrived
            // yet; a client that already sent its body is not asked again.
            if (parser_.is_header_done() && !continue_asked_ && buffer.size() == 0) {
                continue_asked_ = true;
                const auto& msg = parser_.get();
                // Only HTTP/1.1 or later, and only for an Expect value of exactly "100-continue",
                // ignoring case.
                if (msg.version() >= 11 && ieq(msg[http::field::expect], "100-continue"))
                    return Event::send_continue;
            }
            return Event::need_more;
        }
        // Beast's own limit errors are mapped onto the statuses the limits promise; any other
        // parse error becomes 400 carrying Beast's message.
        if (ec == http::error::header_limit) return fail(431, "header fields too large");
        if (ec == http::error::body_limit) return fail(413, "body too large");
        // This error is also raised by the chunk-header callback; when the shared limit is
        // exceeded, the clearer reason is given.
        if (ec == http::error::bad_chunk_extension && meta_bytes_ > limits_.header_limit)
            return fail(400, "chunk extensions too long");
        if (ec) return fail(400, ec.message());
    }
}

// Returns need_more as its "passed" value, which `step` ignores; only failed stops parsing.
RequestReader::Event RequestReader::check_header(std::string_view header_bytes) {
    meta_bytes_ = header_bytes.size();
    // A line that begins with a blank continues the one before it (obsolete folding); recipients disagree on
    // what it means, framing fields included.
    for (std::size_t i = header_bytes.find('\n'); i != std::string_view::npos;
         i = header_bytes.find('\n', i + 1))
        if (i + 1 < header_bytes.size() && (header_bytes[i + 1] == ' ' || header_bytes[i + 1] == '\t'))
            return fail(400, "obsolete line folding");
    // Counts the header's fields here so that `finish` can tell trailer fields, which Beast
    // appends to the same container, from header fields.
    const auto& msg = parser_.get();
    std::size_t hosts = 0;
    header_fields_ = 0;
    for (const auto& f : msg) {
        ++header_fields_;
        if (f.name() == http::field::host) ++hosts;
    }
    // HTTP/1.0 may omit Host, but no version may repeat it.
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11))
        return fail(400, hosts ? "more than one Host" : "no Host");
    // Transfer-Encoding in HTTP/1.0 or next to Content-Length would give the body two possible
    // ends, so both are refused before the codings are examined.
    if (msg.find(http::field::transfer_encoding) != msg.end()) {
        if (msg.version() < 11) return fail(400, "Transfer-Encoding in HTTP/1.0");
        if (msg.find(http::field::content_length) != msg.end())
            return fail(400, "Transfer-Encoding beside Content-Length");
        std::string reason;
        if (int status = check_transfer_codings(msg, reason)) return fail(status, std::move(reason));
    }
    return Event::need_more;
}

RequestReader::Event RequestReader::finish() {
    // Repeated calls after success return done again without recounting or erasing anything.
    if (finished_) return Event::done;
    auto& msg = parser_.get();
    if (parser_.chunked()) {
        // Trailer fields count against the header limit and are dropped: handlers see the header only.
        auto it = msg.begin();
        // Skips the first `header_fields_` entries; whatever follows them arrived in the trailer
        // section.
        for (std::size_t i = 0; i < header_fields_ && it != msg.end(); ++i) ++it;
        std::size_t trailer = 0;
        // Each trailer is counted as its name, its value and 4 bytes for ": " and CRLF; "X-Sum:
        // ab" counts as 11.
        for (auto t = it; t != msg.end(); ++t) trailer += t->name_string().size() + t->value().size() + 4;
        // `meta_bytes_` already holds the header and the chunk extensions, so header, extensions
        // and trailers share one limit.
        if (meta_bytes_ + trailer > limits_.header_limit) return fail(431, "trailer fields too large");
        while (it != msg.end()) it = msg.erase(it);
    }
    finished_ = true;
    return Event::done;
}

RequestReader::Event RequestReader::end_of_stream() {
    if (finished_) return Event::done;
    // Status 0 means nothing is answered: a connection closed between requests is not an error
    // worth a reply.
    return started() ? fail(400, "request cut off") : fail(0, "connection closed");
}

namespace {

// CR or LF in a name or value would start a new header line, and NUL is not allowed, so such
// fields are never written.
bool field_text_ok(std::string_view v) {
    return v.find_first_of("\r\n") == std::string_view::npos && v.find('\0') == std::string_view::npos;
}

}  // namespace

// The handler's fields are copied in order; fields that fail the text check are dropped silently
// rather than rejecting the whole response.
ResponseMessage response_message(Response res, unsigned version, bool keep_alive, bool head) {
    ResponseMessage out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers)
        if (field_text_ok(k) && field_text_ok(v)) out.insert(k, v);
    out.keep_alive(keep_alive);
    // For 1xx, 204 and 304 the body is discarded and any framing field the handler set is removed,
    // so nothing announces a body.
    if (res.status < 200 || res.status == 204 || res.status == 304) {
        // These answers have no body, and their Content-Length would describe the entity's, not zero.
        out.erase(http::field::content_length);
        out.erase(http::field::transfer_encoding);
    } else if (head) {
        // HEAD announces the length of the body it would have sent, but attaches no body.
        out.content_length(res.body.size());
    } else {
        // `prepare_payload` derives Content-Length from the moved-in body.
        out.body() = std::move(res.body);
        out.prepare_payload();
    }
    return out;
}

bool format_response_head(std::string& out, int status, unsigned version, const Headers& headers,
                          bool keep_alive, std::size_t content_length) {
    // The status line has room for three digits only, and statuses whose framing differs are left
    // to `response_message`.
    if (status < 200 || status > 999 || status == 204 || status == 304 || (version != 10 && version != 11))
        return false;
    constexpr std::size_t longest = 65535 - 2;  // what Beast's fields can hold of a name or a value
    for (const auto& f : headers) {
        // These three fields decide the framing, which this function writes itself, so any handler
        // copy sends the caller to the general path.
        if (ieq(f.name, "connection") || ieq(f.name, "content-length") || ieq(f.name, "transfer-encoding"))
            return false;
        if (f.name.size() > longest || f.value.size() > longest) return false;
    }
    // The template is patched in place: version 11 with status 404 gives "HTTP/1.1 404 " and
    // version 10 gives "HTTP/1.0 ...", followed by Beast's reason phrase.
    char line[] = "HTTP/1.1 200 ";
    line[7] = static_cast<char>('0' + version % 10);
    line[9] = static_cast<char>('0' + status / 100);
    line[10] = static_cast<char>('0' + status / 10 % 10);
    line[11] = static_cast<char>('0' + status % 10);
    out.append(line, sizeof line - 1);
    out += http::obsolete_reason(static_cast<http::status>(status));
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        if (!field_text_ok(k) || !field_text_ok(v)) continue;
        out += k;
        out += ": ";
        out += trim_ows(v);  // as Beast stores a value
        out += "\r\n";
    }
    // With no Connection field of the handler's, keep-alive adds one only where it is not the default.
    if (version == 11 && !keep_alive) out += "Connection: close\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    // 24 characters hold any 64-bit size, which has at most 20 digits, so `to_chars` cannot run
    // out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, content_length);
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n\r\n";
    return true;
}

// One buffer outlives the readers, so bytes of a pipelined request left over from the previous one
// are parsed next.
std::vector<ReadOutcome> read_requests(std::string_view bytes, const ReadLimits& limits) {
    std::vector<ReadOutcome> out;
    beast::flat_buffer buffer;
    // Bytes arrive in pieces of a few kilobytes, as from a socket, so the limits on held bytes take effect.
    constexpr std::size_t piece = 4096;
    for (;;) {
        // A new reader per request, just as a connection would make, so no limit or state carries
        // over.
        RequestReader reader(limits);
        RequestReader::Event e;
        while ((e = reader.step(buffer)) != RequestReader::Event::done && e != RequestReader::Event::failed) {
            // There is no peer to answer here, so the reader is simply stepped again.
            if (e == RequestReader::Event::send_continue) continue;
            // No more input: a request in progress counts as cut off (400), and a reader that
            // never started ends the loop without an entry.
            if (bytes.empty()) {
                e = reader.end_of_stream();
                break;
            }
            std::size_t n = std::min(piece, bytes.size());
            auto dst = buffer.prepare(n);
            std::copy_n(bytes.data(), n, static_cast<char*>(dst.data()));
            buffer.commit(n);
            bytes.remove_prefix(n);
        }
        if (e == RequestReader::Event::failed) {
            // A failure with status 0 is the clean end of the bytes and adds no entry.
            if (reader.status()) {
                ReadOutcome refused;
                refused.status = reader.status();
                out.push_back(std::move(refused));
            }
            return out;
        }
        const auto& msg = reader.message();
        ReadOutcome read;
        read.method = std::string(msg.method_string());
        read.target = std::string(msg.target());
        read.body_size = msg.body().size();
        read.keep_alive = reader.keep_alive();
        out.push_back(std::move(read));
        // A request that does not keep the connection open ends the stream, even with bytes left.
        if (!reader.keep_alive()) return out;
    }
}

}  // namespace taloran::web
