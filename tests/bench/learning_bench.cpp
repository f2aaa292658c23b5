// Timings of the learning notebook: the comparison behind one observation of
// two 600-token texts, and the start-up load of a notebook at its size limit.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "learning/notebook.h"
#include "learning/observation.h"

namespace velko {
namespace {

// 600 tokens: words, apostrophes, accents and punctuation. With `corrected`,
// about one word in twelve differs.
std::string text_of_600_tokens(bool corrected) {
    static const char* const words[] = {"l'été", "était", "tres", "chaud", "mais", "on", "a", "mange",
                                        "dehors", "avec", "les", "amis", "de", "Paris", "c’est", "bien"};
    std::string text;
    std::size_t tokens = 0;
    for (std::size_t i = 0; tokens < 600; ++i) {
        std::string word = words[i % 16];
        if (corrected && i % 12 == 5) word = word == "tres" ? "très" : word + "s";
        text += (i ? " " : "") + word;
        ++tokens;
        if (i % 9 == 8 && tokens < 600) {
            text += ",";
            ++tokens;
        }
    }
    return text;
}

void BM_CompareTwo600TokenTexts(benchmark::State& state) {
    const std::string source = text_of_600_tokens(false);
    const std::string result = text_of_600_tokens(true);
    if (tokenize_words(source).size() != 600 || tokenize_words(result).size() != 600)
        throw std::logic_error("the texts must have 600 tokens");
    for (auto _ : state) benchmark::DoNotOptimize(compare_texts(source, result));
}
BENCHMARK(BM_CompareTwo600TokenTexts)->Unit(benchmark::kMillisecond);

// The whole observation in memory: comparison plus merge into a notebook of
// 200 entries (the save is a disk write and is not timed here).
void BM_ObserveIntoFullNotebook(benchmark::State& state) {
    const std::string source = text_of_600_tokens(false);
    const std::string result = text_of_600_tokens(true);
    Book full;
    for (std::uint64_t i = 0; i < MAX_ENTRIES; ++i)
        full.entries.push_back(Entry{i + 1, "avant " + std::to_string(i), "après", 1, i, false});
    for (auto _ : state) {
        Book book = full;
        record_comparison(book, compare_texts(source, result), 1'700'000'000);
        benchmark::DoNotOptimize(book);
    }
}
BENCHMARK(BM_ObserveIntoFullNotebook)->Unit(benchmark::kMillisecond);

// A notebook of exactly MAX_NOTEBOOK_BYTES: 200 entries with long passages.
void BM_Load2MBNotebook(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / "velko-learning-bench";
    std::filesystem::create_directories(folder);
    Book book;
    book.next_id = MAX_ENTRIES + 1;
    const std::string chunk = "Le café était très chaud, « vraiment » ! ";
    for (std::uint64_t i = 0; i < MAX_ENTRIES; ++i) {
        std::string before;
        while (before.size() < 4'900) before += chunk;
        book.entries.push_back(Entry{i + 1, before, before, 1, i, false});
    }
    std::string text = book_to_json(book);
    if (text.size() > MAX_NOTEBOOK_BYTES) throw std::logic_error("the notebook is too large");
    text.append(MAX_NOTEBOOK_BYTES - text.size(), ' ');
    std::ofstream(folder / "learning.json", std::ios::binary) << text;

    for (auto _ : state) {
        LoadedBook loaded = load_book(folder);
        if (loaded.state.load_failed) throw std::logic_error("the notebook did not load");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MAX_NOTEBOOK_BYTES));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Load2MBNotebook)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velko

BENCHMARK_MAIN();
