// Shared by the fuzz targets that talk to the stand-in model server on
// 127.0.0.1. For the targets of the model server's replies, one fuzz input
// becomes the stand-in's reply, either as a status and a JSON body or as raw
// bytes on the connection.
#pragma once

#include <chrono>
#include <string>

#include "engine/http_client.h"
#include "fuzz_support.h"
#include "support/model_server.h"

namespace velko::fuzz {

// The one stand-in of a fuzz process, for every input: a single listening
// port for the whole run, whose reply each input sets, keeping no record of
// what it served, and whose connections leave nothing in TIME_WAIT on either
// end. However many inputs run, the run holds a bounded number of sockets,
// ports and threads (a stand-in per input ran out of ephemeral ports).
inline velko::testing::ModelServer& stand_in() {
    static velko::testing::ModelServer server(velko::testing::json_reply("{}"),
                                              {.keep_records = false, .leave_no_time_wait = true});
    return server;
}

// At the end of an input that reached the stand-in: the stand-in has ended
// the input's connection, so that nothing of this input runs on into the
// next one (and what the connection's thread allocated is freed within the
// input that made it, as the leak check counts). Far longer than any
// request may last: libFuzzer's own -timeout reports a hang first.
inline void require_connections_ended() {
    using namespace std::chrono_literals;
    if (!stand_in().wait_for_connections_ended(60s)) fail("the stand-in kept a connection open");
}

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
