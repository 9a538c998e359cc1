// Reading HTTP/1.1 requests off a byte stream, without doing any I/O.
//
// A `RequestReader` takes the bytes a connection has received and says what the connection must do next:
// read more, send "100 Continue", hand the finished request on, or answer an error and close. It applies the
// framing rules a server must enforce against hostile or broken clients:
//
//   - header, chunk extensions and trailers together stay within `header_limit` (431 or 400), the body within
//     `body_limit` (413), and the bytes held while waiting for a line never exceed those limits;
//   - `Transfer-Encoding` must end in exactly one `chunked`, must not stand beside `Content-Length` and is
//   not
//     allowed in HTTP/1.0 (400); a coding other than `chunked` is not implemented (501);
//   - header lines folded onto a continuation line are refused (400);
//   - an HTTP/1.1 request has exactly one `Host` (400);
//   - trailer fields are read and dropped, never merged into the header.
//
// Every refusal ends the connection: after an error the stream position is unknown.
//
//     RequestReader reader({.header_limit = 16384, .body_limit = 1 << 20});
//     for (;;) switch (reader.step(buffer)) { ... }   // buffer: the connection's flat_buffer
#pragma once

#include "platform/web/http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::web {

struct ReadLimits {
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 1024 * 1024;
};

namespace detail {
// Memory for one request's header fields: they come from a block inside the reader while it lasts and
// from the heap beyond it, and go with the reader.
class FieldArena {
  public:
    FieldArena() = default;
    FieldArena(const FieldArena&) = delete;
    FieldArena& operator=(const FieldArena&) = delete;
    void* allocate(std::size_t size, std::size_t align);
    void deallocate(void* p, std::size_t size, std::size_t align) noexcept;

  private:
    alignas(std::max_align_t) unsigned char block_[2048];
    std::size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
    using value_type = T;
    FieldArena* arena;
    explicit ArenaAllocator(FieldArena* a) noexcept : arena(a) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { arena->deallocate(p, n * sizeof(T), alignof(T)); }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena == other.arena;
    }
};
}  // namespace detail

class RequestReader {
  public:
    using Fields = boost::beast::http::basic_fields<detail::ArenaAllocator<char>>;
    using Message = boost::beast::http::request<boost::beast::http::string_body, Fields>;

    enum class Event {
        need_more,      // read more bytes into the buffer and call step again
        send_continue,  // the client waits for "100 Continue" before sending its body; then call step again
        done,           // message() is complete; what follows in the buffer belongs to the next request
        failed,         // answer status() (when not 0) and close the connection
    };

    explicit RequestReader(ReadLimits limits);
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Parses what `buffer` holds and consumes what belongs to this request.
    Event step(boost::beast::flat_buffer& buffer);
    // The stream ended before the request was complete: `failed`, with 400 when part of a request had
    // arrived and 0 (nothing to answer) when none had.
    Event end_of_stream();

    // True once a byte of this request has been taken from the buffer.
    bool started() const noexcept { return parser_.got_some(); }
    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    Message& message() { return parser_.get(); }
    // The client asked for the connection to stay open.
    bool keep_alive() const { return parser_.keep_alive(); }

  private:
    Event fail(int status, std::string reason);
    Event check_header(std::string_view header_bytes);
    Event finish();

    ReadLimits limits_;
    detail::FieldArena arena_;  // before the parser, whose fields live in it
    boost::beast::http::request_parser<boost::beast::http::string_body, detail::ArenaAllocator<char>> parser_;
    std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_header_;
    std::size_t meta_bytes_ = 0;     // header, chunk-size lines and extensions so far
    std::size_t header_fields_ = 0;  // fields of the header proper; later ones are trailers
    bool continue_asked_ = false;
    bool finished_ = false;
    bool failed_ = false;
    int status_ = 0;
    std::string reason_;
};

// Writing responses.
//
// `response_message` makes the Beast message of an answer: the handler's fields in order (a field whose name
// or value holds CR, LF or NUL is dropped), the connection's keep-alive, and the framing: no length for a
// status without a body (1xx, 204, 304), else Content-Length; for HEAD the length of the body left out.
// `format_response_head` appends to `out` exactly the head Beast writes for that message, without building
// it; it declines (false, `out` unchanged) where the fields take part in the framing (Connection,
// Content-Length, Transfer-Encoding), for a status without a body, for a version other than 1.0 and 1.1 and
// for fields too long for Beast: the message is the general path then.
using ResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;
ResponseMessage response_message(Response res, unsigned version, bool keep_alive, bool head);
bool format_response_head(std::string& out, int status, unsigned version, const Headers& headers,
                          bool keep_alive, std::size_t content_length);

// How one request read from bytes turned out: `status` 0 for a request the application would be given
// (method, target, body size and whether the connection stays open), else the error status answered.
struct ReadOutcome {
    int status = 0;
    std::string method;
    std::string target;
    std::size_t body_size = 0;
    bool keep_alive = false;
};

// Reads pipelined requests from `bytes` as one connection would, up to the first refusal or the end of the
// bytes (a request cut off there counts as a refusal). An entry point for fuzzing and tests.
std::vector<ReadOutcome> read_requests(std::string_view bytes, const ReadLimits& limits = {});

}  // namespace taloran::web
