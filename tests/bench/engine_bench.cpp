// The cost of one writing action over the same request made by the curl
// command-line program: both POST the same chat request with a selection of
// 16,000 characters to the same model-server stand-in on loopback. Prints the
// ratio of the medians (run / curl); the aim is at most 1.10.
//
// Also the time from the abandon of a request to the close of its connection,
// as the server sees it: the abandon wakes the transfer at once, where the
// transfer's own look at its token comes only once a second.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/unicode.h"
#include "engine/chat.h"
#include "app/job.h"
#include "support/model_server.h"

extern char** environ;

namespace {

using velko::testing::ModelServer;

constexpr const char* MODEL = "qwen3:4b";
constexpr const char* RUN_NAME = "run_action";
constexpr const char* CURL_NAME = "curl_cli";
constexpr const char* ABANDON_NAME = "abandon_to_close";

// 16,000 scalar values of ordinary French prose.
std::string selection_text() {
    const std::string sentence = "Le rapport trimestriel détaille les résultats, les écarts et les prochaines étapes. ";
    std::string text;
    while (velko::count_scalars(text) + velko::count_scalars(sentence) <= velko::MAX_SELECTION_CHARS) text += sentence;
    while (velko::count_scalars(text) < velko::MAX_SELECTION_CHARS) text += 'x';
    return text;
}

struct Fixture {
    std::string selection = selection_text();
    // One connection per iteration, and the faster the machine the more
    // iterations: none may be left in TIME_WAIT, which would hold an
    // ephemeral port for a minute.
    ModelServer server{velko::testing::json_reply("{}"), velko::testing::ServerOptions{.leave_no_time_wait = true}};
    std::filesystem::path body_file;

    Fixture() {
        // The model answers with a text as long as the selection.
        std::string reply = R"({"model":"qwen3:4b","message":{"role":"assistant","content":)";
        velko::json::append_string(reply, selection);
        reply += R"(},"done":true,"done_reason":"stop"})";
        velko::testing::ScriptedReply scripted;
        scripted.headers = {{"Content-Type", "application/json; charset=utf-8"}};
        scripted.body = std::move(reply);
        server.set_reply(std::move(scripted));

        body_file = std::filesystem::temp_directory_path() / ("velko-engine-bench-" + std::to_string(getpid()));
        std::ofstream(body_file, std::ios::binary)
            << velko::chat_request_body(MODEL, velko::system_prompt(velko::Action::correct), selection);
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove(body_file, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RunAction(benchmark::State& state) {
    Fixture& f = fixture();
    velko::Settings settings;
    settings.endpoint = f.server.address();
    settings.model = MODEL;
    const velko::runtime::CancellationToken token;
    for (auto _ : state) {
        const auto outcome = velko::run_action_with(settings, f.selection, velko::Action::correct, token);
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(outcome->data());
    }
}

void BM_CurlCli(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string url = f.server.address() + "/api/chat";
    const std::string data = "@" + f.body_file.string();
    std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail-with-body", "--output", "/dev/null",
                                     "--noproxy", "*", "--header", "Content-Type: application/json",
                                     "--header", "Expect:", "--data-binary", data, url};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl could not be started");
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}

void BM_AbandonToClose(benchmark::State& state) {
    using namespace std::chrono_literals;
    velko::testing::ScriptedReply hold;
    hold.no_reply = true;
    ModelServer server(hold);
    velko::Settings settings;
    settings.endpoint = server.address();
    settings.model = MODEL;
    std::size_t connection = 0;  // one connection per request, in order
    for (auto _ : state) {
        velko::runtime::CancellationToken abandon;
        std::thread runner([&] { (void)velko::list_models_with(settings, abandon); });
        const bool held = server.wait_for_requests(connection + 1, 5s);
        const auto fired = velko::testing::Clock::now();
        abandon.cancel();
        const bool closed = held && server.wait_for_client_close(connection, 5s);
        runner.join();
        if (!closed) {
            state.SkipWithError("the request did not reach the server, or its connection stayed open");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*server.client_closed_at(connection) - fired).count());
        ++connection;
    }
}

BENCHMARK(BM_RunAction)->Name(RUN_NAME)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlCli)->Name(CURL_NAME)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_AbandonToClose)->Name(ABANDON_NAME)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // name -> milliseconds (the benchmarks' unit)

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.aggregate_name != "median") continue;
            medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (const auto abandon = reporter.medians.find(ABANDON_NAME); abandon != reporter.medians.end())
        std::printf("abandon to close %.3f ms (median)\n", abandon->second);

    const auto run = reporter.medians.find(RUN_NAME);
    const auto curl = reporter.medians.find(CURL_NAME);
    if (run == reporter.medians.end() || curl == reporter.medians.end() || curl->second <= 0) {
        std::fprintf(stderr, "no ratio: a benchmark did not complete\n");
        return 1;
    }
    const double ratio = run->second / curl->second;
    std::printf("run_action %.3f ms, curl %.3f ms, ratio %.3f (aim <= 1.10): %s\n", run->second, curl->second,
                ratio, ratio <= 1.10 ? "met" : "NOT met");
    return 0;
}
