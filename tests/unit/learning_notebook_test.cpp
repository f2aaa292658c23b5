/*
 * Pins down how the notebook is stored: the exact text written, what a load accepts, and how a
 * save behaves when it fails or is killed. A load ends in one of three ways: the book read, a new
 * enabled book when there is no file, or a disabled empty book flagged as unreadable. A save goes
 * through learning.tmp and a rename, so learning.json holds either the earlier notebook or the new
 * one. Helpers build books and matching JSON texts, and each test works in temporary folders of
 * its own.
 */
#include "learning/notebook.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fake_app.h"
#include "support/wait.h"

namespace velko {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Takes the wording from the system, so the expected messages hold on whatever C library runs the
// tests.
std::string system_text(int error) { return std::system_category().message(error); }

Entry entry(std::uint64_t id, std::string before, std::string after, std::uint32_t count = 1,
            std::uint64_t last_seen = 1'700'000'000, bool mastered = false) {
    return Entry{id, std::move(before), std::move(after), count, last_seen, mastered};
}

// A notebook with `n` entries whose passages are `size` bytes long.
Book book_of(std::size_t n, std::size_t size = 8) {
    // Gives each entry its own id and last_seen, while the passages repeat after 26 entries. Books
    // of different `n` differ in their counters too, so a test can tell which one a file holds.
    Book book;
    book.corrections = static_cast<std::uint32_t>(n * 2);
    book.next_id = n + 1;
    for (std::size_t i = 0; i < n; ++i)
        book.entries.push_back(entry(i + 1, std::string(size, 'a' + static_cast<char>(i % 26)), "é", 1, 100 + i));
    return book;
}

LearningState unreadable() {
    // The single state expected for a file that exists but cannot be used, whatever the reason.
    // Collection is off in it, so nothing is recorded over the user's file.
    return LearningState{new_book(false), std::string(MSG_NOTEBOOK_UNREADABLE), true};
}

TEST(NotebookFile, WrittenForm) {
    Book book;
    book.enabled = false;
    // The largest 32-bit and 64-bit values must come out digit for digit; a detour through a
    // double would round the second one.
    book.corrections = 4'294'967'295u;
    book.skipped = 3;
    book.next_id = 18'446'744'073'709'551'615u;
    EXPECT_EQ(book_to_json(book),
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": false,\n"
              "  \"corrections\": 4294967295,\n"
              "  \"skipped\": 3,\n"
              "  \"next_id\": 18446744073709551615,\n"
              "  \"entries\": []\n"
              "}");

    book.entries = {entry(7, "tres/", "très", 2, 1'700'000'000, true),
                    entry(8, "", std::string("\"\\\b\t\n\f\r\x01\x1f", 9), 1, 0)};
    EXPECT_EQ(book_to_json(book),
              "{\n"
              "  \"version\": 1,\n"
              "  \"enabled\": false,\n"
              "  \"corrections\": 4294967295,\n"
              "  \"skipped\": 3,\n"
              "  \"next_id\": 18446744073709551615,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": 7,\n"
              "      \"before\": \"tres/\",\n"
              "      \"after\": \"très\",\n"
              "      \"count\": 2,\n"
              "      \"last_seen\": 1700000000,\n"
              "      \"mastered\": true\n"
              "    },\n"
              "    {\n"
              "      \"id\": 8,\n"
              "      \"before\": \"\",\n"
              "      \"after\": \"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\",\n"
              "      \"count\": 1,\n"
              "      \"last_seen\": 0,\n"
              "      \"mastered\": false\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_book(book_to_json(book)), book);
}

TEST(NotebookFile, SavedNotebookReadsBack) {
    TempDir dir;
    // Neither folder exists yet, so a first save works without any earlier setup.
    const auto folder = dir.path() / "a" / "b";  // created by the save
    Book book;
    book.corrections = 5;
    book.next_id = 2;
    book.entries = {entry(1, "tres", "très", 3, 1'700'000'123, true)};
    ASSERT_TRUE(save_book(folder / "learning.json", book));

    const std::string text = read_file(folder / "learning.json");
    EXPECT_NE(text.find("\"très\""), std::string::npos);  // UTF-8, not \u escapes
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    // The temporary file has become learning.json through the rename, so none is left behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "learning.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "learning.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // passages of the user's texts stay private

    const LoadedBook loaded = load_book(folder);
    EXPECT_EQ(loaded.path, folder / "learning.json");
    EXPECT_EQ(loaded.state, (LearningState{book, std::nullopt, false}));
}

TEST(NotebookFile, MissingFileGivesNewEnabledNotebook) {
    TempDir dir;
    const auto folder = dir.path() / "missing";
    const LoadedBook loaded = load_book(folder);
    EXPECT_EQ(loaded.state, (LearningState{new_book(true), std::nullopt, false}));
    EXPECT_FALSE(std::filesystem::exists(folder));  // nothing created

    // A configuration "folder" that is a file: no notebook there either.
    write_file(dir.path() / "plain", "x");
    // Looking up a name below a plain file fails with ENOTDIR, which counts as "no notebook" and
    // not as an unreadable one.
    EXPECT_EQ(load_book(dir.path() / "plain").state, (LearningState{new_book(true), std::nullopt, false}));
}

// A valid notebook text with `entries` spliced in.
std::string notebook_text(const std::string& entries, const std::string& extra = "") {
    // `extra` goes in front of the "entries" key, so a non-empty one must end with its own comma.
    // The fixed numbers here have to match expected_book.
    return R"({"version":1,"enabled":true,"corrections":2,"skipped":1,"next_id":3,)" + extra +
           R"("entries":[)" + entries + "]}";
}
const std::string ENTRY = R"({"id":1,"before":"a","after":"à","count":2,"last_seen":5,"mastered":false})";

// The book that notebook_text gives for `entries` copies of ENTRY. The copies share id 1, which
// the load accepts. The version and the enabled flag come from the defaults of Book.
Book expected_book(std::size_t entries) {
    Book book;
    book.corrections = 2;
    book.skipped = 1;
    book.next_id = 3;
    book.entries.assign(entries, entry(1, "a", "à", 2, 5));
    return book;
}

std::string repeat(const std::string& item, std::size_t n) {
    std::string out;
    // Puts a comma before each item but the first, since a trailing comma would make the JSON
    // invalid and hide what the case is about.
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

TEST(NotebookFile, LoadRules) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<Book> book;  // none: the load fails
    };
    Book limits = expected_book(0);
    limits.version = 1;
    limits.corrections = 4'294'967'295u;
    limits.next_id = 18'446'744'073'709'551'615u;
    // Empty passages and a count of 0 are accepted as well: the load checks types and ranges, not
    // whether the values make sense together.
    limits.entries = {entry(18'446'744'073'709'551'615u, "", "", 0, 18'446'744'073'709'551'615u, true)};
    Book duplicates = expected_book(2);  // ids need not be unique nor below next_id
    duplicates.entries[0].id = duplicates.entries[1].id = 9;

    // Each text departs from a valid notebook in one respect, so a failing case points at one
    // rule. Arrays list the fields in written order: [1,true,2,1,3,[]] is version, enabled,
    // corrections, skipped, next_id and entries. Unknown keys are skipped, yet their content must
    // still be well formed and not too deeply nested. Known keys must appear exactly once.
    // Integers must be plain digits within range: 4294967296 is one too many for the 32-bit count,
    // and 1.0, 1e0 and -0 are refused.
    const std::vector<Case> cases = {
        {"one entry", notebook_text(ENTRY), expected_book(1)},
        {"200 entries", notebook_text(repeat(ENTRY, 200)), expected_book(200)},
        {"201 entries", notebook_text(repeat(ENTRY, 201)), std::nullopt},
        {"white space around", " \t\r\n" + notebook_text(ENTRY) + "\n\r\t ", expected_book(1)},
        {"other white space", "\f" + notebook_text(ENTRY), std::nullopt},
        {"no-break space after", notebook_text(ENTRY) + "\u00a0", std::nullopt},
        {"text after", notebook_text(ENTRY) + " x", std::nullopt},
        {"two values", notebook_text(ENTRY) + notebook_text(ENTRY), std::nullopt},
        {"empty file", "", std::nullopt},
        {"only white space", "  \n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + notebook_text(ENTRY), std::nullopt},
        {"version 2", R"({"version":2,"enabled":true,"corrections":2,"skipped":1,"next_id":3,"entries":[]})",
         std::nullopt},
        {"version 0", R"({"version":0,"enabled":true,"corrections":2,"skipped":1,"next_id":3,"entries":[]})",
         std::nullopt},
        {"keys in any order", R"({"entries":[],"next_id":3,"skipped":1,"corrections":2,"enabled":true,"version":1})",
         expected_book(0)},
        {"other keys skipped",
         notebook_text(R"({"x":{"y":[1.5,null]},"id":1,"before":"a","after":"à","count":2,"last_seen":5,"mastered":false,"z":"s"})",
                       R"("theme":null,"v":{"version":2},)"),
         expected_book(1)},
        {"top-level key twice", notebook_text(ENTRY, R"("skipped":1,)"), std::nullopt},
        {"entry key twice",
         notebook_text(R"({"id":1,"before":"a","after":"à","count":2,"last_seen":5,"mastered":false,"id":1})"),
         std::nullopt},
        {"escaped key matches", R"({"vers\u0069on":1,"enabled":true,"corrections":2,"skipped":1,"next_id":3,"entries":[]})",
         expected_book(0)},
        {"missing version", R"({"enabled":true,"corrections":2,"skipped":1,"next_id":3,"entries":[]})", std::nullopt},
        {"missing enabled", R"({"version":1,"corrections":2,"skipped":1,"next_id":3,"entries":[]})", std::nullopt},
        {"missing corrections", R"({"version":1,"enabled":true,"skipped":1,"next_id":3,"entries":[]})", std::nullopt},
        {"missing skipped", R"({"version":1,"enabled":true,"corrections":2,"next_id":3,"entries":[]})", std::nullopt},
        {"missing next_id", R"({"version":1,"enabled":true,"corrections":2,"skipped":1,"entries":[]})", std::nullopt},
        {"missing entries", R"({"version":1,"enabled":true,"corrections":2,"skipped":1,"next_id":3})", std::nullopt},
        {"missing mastered", notebook_text(R"({"id":1,"before":"a","after":"à","count":2,"last_seen":5})"),
         std::nullopt},
        {"array forms", R"([1,true,2,1,3,[[1,"a","à",2,5,false],)" + ENTRY + "]]", expected_book(2)},
        {"notebook array of five", R"([1,true,2,1,3])", std::nullopt},
        {"notebook array of seven", R"([1,true,2,1,3,[],0])", std::nullopt},
        {"entry array of five", notebook_text(R"([1,"a","à",2,5])"), std::nullopt},
        {"entry array of seven", notebook_text(R"([1,"a","à",2,5,false,0])"), std::nullopt},
        {"entries an object", R"({"version":1,"enabled":true,"corrections":2,"skipped":1,"next_id":3,"entries":{}})",
         std::nullopt},
        {"a number", "1", std::nullopt},
        {"null", "null", std::nullopt},
        {"limits",
         R"({"version":1,"enabled":true,"corrections":4294967295,"skipped":1,"next_id":18446744073709551615,)"
         R"("entries":[[18446744073709551615,"","",0,18446744073709551615,true]]})",
         limits},
        {"ids repeated", notebook_text(repeat(R"([9,"a","à",2,5,false])", 2)), duplicates},
        {"32-bit overflow", notebook_text(R"([1,"a","à",4294967296,5,false])"), std::nullopt},
        {"64-bit overflow", notebook_text(R"([18446744073709551616,"a","à",2,5,false])"), std::nullopt},
        {"fraction", notebook_text(R"([1.0,"a","à",2,5,false])"), std::nullopt},
        {"exponent", notebook_text(R"([1e0,"a","à",2,5,false])"), std::nullopt},
        {"negative", notebook_text(R"([1,"a","à",-1,5,false])"), std::nullopt},
        {"minus zero", notebook_text(R"([1,"a","à",-0,5,false])"), std::nullopt},
        {"number as text", notebook_text(R"([1,"a","à","2",5,false])"), std::nullopt},
        {"null number", notebook_text(R"([1,"a","à",null,5,false])"), std::nullopt},
        {"boolean as number", R"([1,1,2,1,3,[]])", std::nullopt},
        {"null text", notebook_text(R"([1,null,"à",2,5,false])"), std::nullopt},
        {"ill-formed UTF-8", notebook_text("[1,\"\xC3\",\"a\",2,5,false]"), std::nullopt},
        {"lone surrogate", notebook_text(R"([1,"\ud800","a",2,5,false])"), std::nullopt},
        {"too deep", notebook_text(ENTRY, R"("deep":)" + std::string(200, '[') + std::string(200, ']') + ","),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so no file from the case before can decide the result.
        TempDir dir;
        write_file(dir.path() / "learning.json", c.text);
        const LoadedBook loaded = load_book(dir.path());
        if (c.book) {
            EXPECT_EQ(loaded.state, (LearningState{*c.book, std::nullopt, false}));
        } else {
            // The whole state is compared, so no part of a half-read notebook may leak into
            // memory.
            EXPECT_EQ(loaded.state, unreadable());
        }
        // A refused file may still hold something the user wants, so the load must leave its bytes
        // as they are.
        EXPECT_EQ(read_file(dir.path() / "learning.json"), c.text);  // never touched by the load
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "learning.tmp"));
    }
}

TEST(NotebookFile, SizeLimit) {
    const std::string text = notebook_text(ENTRY);
    // The limit itself is still allowed; one byte more is refused.
    for (const std::uintmax_t size : {MAX_NOTEBOOK_BYTES, MAX_NOTEBOOK_BYTES + 1}) {
        SCOPED_TRACE(size);
        TempDir dir;
        // Trailing spaces are valid around the notebook, as LoadRules shows, so the two files
        // differ only in size and the size alone decides.
        write_file(dir.path() / "learning.json", text + std::string(size - text.size(), ' '));
        // Makes sure the padding gave the intended size; otherwise the test could pass without
        // touching the limit.
        ASSERT_EQ(std::filesystem::file_size(dir.path() / "learning.json"), size);
        const LoadedBook loaded = load_book(dir.path());
        if (size == MAX_NOTEBOOK_BYTES) {
            EXPECT_EQ(loaded.state, (LearningState{expected_book(1), std::nullopt, false}));
        } else {
            EXPECT_EQ(loaded.state, unreadable());
        }
    }
}

TEST(NotebookFile, NotAFileFailsWithoutWaiting) {
    TempDir dir;
    // The name exists but is a folder, so the load must report a failure and not start a new
    // notebook.
    std::filesystem::create_directory(dir.path() / "learning.json");
    EXPECT_EQ(load_book(dir.path()).state, unreadable());

    TempDir fifo_dir;
    ASSERT_EQ(::mkfifo((fifo_dir.path() / "learning.json").c_str(), 0600), 0);
    EXPECT_EQ(load_book(fifo_dir.path()).state, unreadable());  // an open would block without a writer
}

TEST(NotebookFile, FileThatCannotBeLookedAtIsNotTakenAsMissing) {
    TempDir dir;
    // A loop of links: the name exists, but its metadata cannot be read.
    std::filesystem::create_symlink(dir.path() / "learning.json", dir.path() / "learning.json");
    // Taking this for a missing file would give an empty enabled notebook, and the next save would
    // then replace whatever the name stands for.
    EXPECT_EQ(load_book(dir.path()).state, unreadable());
}

TEST(NotebookFile, SaveFailures) {
    const Book book = book_of(1);
    // Two entries against the one in `book`, so the check at the end can tell the earlier notebook
    // from the one whose save failed.
    const std::string previous = book_to_json(book_of(2));
    struct Case {
        std::string name;
        // Brings the folder into the state that makes the save fail at one given step, then
        // returns the path to save to.
        std::function<std::filesystem::path(const std::filesystem::path&)> prepare;  // gives learning_path
        std::string message;
    };
    // The cases follow the steps of a save: find the folder, create it, write learning.tmp, rename
    // it. Only a failed rename adds its own text in front of the system's message.
    const std::vector<Case> cases = {
        {"no folder part", [](const auto&) { return std::filesystem::path("learning.json"); },
         std::string(MSG_NOTEBOOK_NO_FOLDER)},
        {"folder cannot be created",
         [](const auto& root) {
             write_file(root / "file", "x");
             return root / "file" / "sub" / "learning.json";
         },
         system_text(ENOTDIR)},
        {"learning.tmp cannot be written",
         [&](const auto& root) {
             write_file(root / "learning.json", previous);
             // write_file creates the folders above its file, so this turns learning.tmp into a
             // non-empty folder that can be neither written nor simply removed.
             write_file(root / "learning.tmp" / "inside", "x");
             return root / "learning.json";
         },
         system_text(EISDIR)},
        {"rename fails",
         [](const auto& root) {
             // Here learning.json itself becomes a non-empty folder. The temporary file can be
             // written, and it is the rename that fails.
             write_file(root / "learning.json" / "inside", "x");
             return root / "learning.json";
         },
         std::string(MSG_NOTEBOOK_RENAME_FAILED) + system_text(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = c.prepare(dir.path());
        const auto saved = save_book(path, book);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.message);
        // Holds only for the learning.tmp case, which starts with a notebook in place. A save that
        // fails before the rename must leave that notebook as it was.
        if (std::filesystem::is_regular_file(dir.path() / "learning.json")) {
            EXPECT_EQ(read_file(dir.path() / "learning.json"), previous);
        }
    }
}

TEST(NotebookFile, SaveReplacesLeftOversAndLinks) {
    TempDir dir;
    const auto path = dir.path() / "learning.json";
    // Stands for what a killed save leaves behind. It must not block the next save, nor may any of
    // its bytes end up in the result.
    write_file(dir.path() / "learning.tmp", "half a notebo");
    write_file(dir.path() / "elsewhere", "keep me");
    ASSERT_TRUE(save_book(path, book_of(1)));
    EXPECT_EQ(read_file(path), book_to_json(book_of(1)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "learning.tmp"));

    // A link named learning.tmp is replaced, not written through.
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "learning.tmp");
    ASSERT_TRUE(save_book(path, book_of(2)));
    EXPECT_EQ(read_file(path), book_to_json(book_of(2)));
    // Writing through the link would have put the notebook into this unrelated file.
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "keep me");
}

// A process that saves over and over is killed at random moments: whatever
// the moment, learning.json holds one whole notebook.
TEST(NotebookFile, KilledWhileSavingLeavesAWholeNotebook) {
    TempDir dir;
    const auto path = dir.path() / "learning.json";
    // The two notebooks differ in length and content, so a file cut short or mixed from both
    // equals neither.
    const Book small = book_of(3);
    const Book large = book_of(MAX_ENTRIES, 1'000);  // about 200 kB: a write takes a while
    // Times one large save to fit the random delays to this machine: a fixed delay could be far
    // longer or far shorter than a save.
    const auto save_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_book(path, large));
    const auto save_time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - save_started);
    ASSERT_TRUE(save_book(path, small));

    // The fixed seed repeats the same draws in each run. The exact moment of a kill still depends
    // on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> saves_before_kill(1, 3);
    std::uniform_int_distribution<std::int64_t> delay_us(0, save_time.count());
    // A guard against a save that hangs, not a timing: fsync may be slow on a
    // busy disk, but one save never takes this long.
    constexpr int SAVE_LIMIT_MS = 30'000;
    int interrupted = 0;  // kills that left a learning.tmp: the save was under way
    for (int kill_number = 0; kill_number < 50; ++kill_number) {
        // The child reports finished saves through this pipe, so the parent counts real saves
        // instead of guessing from time.
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            // Starts with the small notebook and then alternates, so each rename changes the
            // content of learning.json.
            for (unsigned n = 0;; ++n) {
                // _exit leaves without running the test program's exit handlers, which belong to
                // the parent. The parent notices the early end when its read returns 0.
                if (!save_book(path, n % 2 ? large : small)) ::_exit(1);
                (void)!::write(progress[1], "s", 1);  // one byte per finished save
            }
        }
        ::close(progress[1]);
        // Let a few saves finish, then kill at a random point of the next one.
        char done[3];
        const int wanted = saves_before_kill(random);
        // `got` grows by the bytes read, since one read may return fewer than asked for. With 3
        // wanted and 2 read, the next round asks for 1.
        for (int got = 0; got < wanted;) {
            pollfd next{progress[0], POLLIN, 0};
            // Waiting with a limit keeps a hung save from hanging the whole test run. The child is
            // killed and reaped before the test gives up.
            if (::poll(&next, 1, SAVE_LIMIT_MS) == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                FAIL() << "a save did not finish within " << SAVE_LIMIT_MS << " ms";
            }
            // Never asks for more than the 3 bytes `done` can hold. The parent has closed its own
            // write end, so a dead child shows up as a read of 0 instead of an endless wait.
            const ssize_t n = ::read(progress[0], done, static_cast<std::size_t>(wanted - got));
            ASSERT_GT(n, 0) << "the saving process stopped";
            got += static_cast<int>(n);
        }
        // Every other kill comes as soon as a save has its temporary file open,
        // so that some kills surely land inside a write whatever the machine's
        // speed (on a fast disk the write is a small part of a save).
        if (kill_number % 2 == 1) {
            // No pause between looks: the kill must follow the file's creation closely.
            testing::wait_until([&] { return std::filesystem::exists(dir.path() / "learning.tmp"); },
                                std::chrono::seconds(5), [] {});
        } else {
            // Anywhere from no delay to the time of one large save, so the kill can fall before,
            // inside or after the write.
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waits until the child is really gone; before that it could still change the files being
        // checked below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        // A child that left through _exit had a failed save, and its round would say nothing about
        // kills.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself";

        // Counts this round's kill only: at least one save finished since the last kill, and its
        // rename took away any older learning.tmp.
        interrupted += std::filesystem::exists(dir.path() / "learning.tmp");
        const LoadedBook loaded = load_book(dir.path());
        ASSERT_FALSE(loaded.state.load_failed) << "after kill " << kill_number;
        // Either notebook is right, because the kill may fall just before or just after the
        // rename.
        ASSERT_TRUE(loaded.state.book == small || loaded.state.book == large) << "after kill " << kill_number;
    }
    // Without a single kill inside a save the checks above would prove nothing, so that counts as
    // a failure.
    EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace velko
