// learning.json as found on disk: the text reader, the file reader used at
// start-up, and the page's view of what was read.
#include <string>

#include "common/json_text.h"
#include "fuzz_support.h"
#include "support/temp_dir.h"
#include "learning/cards.h"
#include "learning/notebook.h"

using namespace velko;
using velko::fuzz::require;

namespace {

testing::TempDir& scratch() {
    static testing::TempDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::optional<Book> book = read_book(text);

    // The start-up reader agrees with the text reader and never loses the file.
    testing::write_file(scratch().path() / NOTEBOOK_FILE_NAME, text);
    const LoadedBook loaded = load_book(scratch().path());
    if (book && size <= MAX_NOTEBOOK_BYTES) {
        require(!loaded.state.load_failed && !loaded.state.error && loaded.state.book == *book,
                "load_book differs from read_book");
    } else {
        require(loaded.state.load_failed && !loaded.state.book.enabled && loaded.state.book.entries.empty() &&
                    loaded.state.error == std::string(MSG_NOTEBOOK_UNREADABLE),
                "load_book took an unusable notebook");
    }

    if (!book) return 0;
    require(book->version == BOOK_VERSION && book->entries.size() <= MAX_ENTRIES, "read_book kept a bad notebook");

    // Written back, it reads as the same notebook.
    const std::string written = book_to_json(*book);
    const auto again = read_book(written);
    require(again && *again == *book, "book_to_json does not read back", written);

    // The page's view holds every entry once, in card order, as valid JSON.
    const NotebookView view = build_notebook_view(loaded.state);
    require(view.entries.size() == book->entries.size(), "the view lost or added cards");
    for (std::size_t i = 1; i < view.entries.size(); ++i) {
        const auto& a = view.entries[i - 1];
        const auto& b = view.entries[i];
        const Entry x{a.id, a.before, a.after, a.count, a.last_seen, a.mastered};
        const Entry y{b.id, b.before, b.after, b.count, b.last_seen, b.mastered};
        require(!card_order(y, x), "cards out of order");
    }
    const std::string page = serialize_notebook_view(view);
    const auto parsed = json::parse_strict(page);
    require(parsed && parsed->is_object(), "serialize_notebook_view wrote invalid JSON", page);
    return 0;
}
