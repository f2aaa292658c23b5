// Shared by the fuzz targets of the model server's replies: one fuzz input
// becomes the reply of the stand-in server on 127.0.0.1, either as a status
// and a JSON body or as raw bytes on the connection.
#pragma once

#include <chrono>
#include <string>

#include "engine/http_client.h"
#include "fuzz_support.h"
#include "support/model_server.h"

namespace velko::fuzz {

struct FuzzedReply {
    bool raw = false;
    long status = 0;   // when !raw: 200 to 599
    std::string body;  // when !raw; the bytes on the connection when raw
    velko::testing::ScriptedReply scripted;
};

// Input: one byte of mode (low bit: raw), two bytes of status, then the body.
inline FuzzedReply fuzzed_reply(Input& input) {
    FuzzedReply reply;
    reply.raw = input.byte() & 1;
    const unsigned high = input.byte();
    const unsigned low = input.byte();
    reply.status = 200 + static_cast<long>(((high << 8) | low) % 400);
    reply.body = std::string(input.rest());
    if (reply.raw) {
        reply.scripted.raw = reply.body;
    } else {
        reply.scripted = velko::testing::json_reply(reply.body, "HTTP/1.1 " + std::to_string(reply.status) + " Fuzz");
    }
    // The server closes after its reply, so that no reply leaves the client
    // waiting for more until its time limit.
    reply.scripted.close_after = true;
    return reply;
}

// Short limits: a reply that stalls ends well within libFuzzer's -timeout.
inline EngineLimits fuzz_limits() {
    using namespace std::chrono_literals;
    EngineLimits limits;
    limits.connect = 2000ms;
    limits.generation = 4000ms;
    limits.model_list = 4000ms;
    return limits;
}

// Whether the status and body, delivered as they were given, reach the
// client whole: statuses without a body drop it.
inline bool body_delivered(const FuzzedReply& reply) {
    return !reply.raw && reply.status != 204 && reply.status != 205 && reply.status != 304;
}

}  // namespace velko::fuzz
