/*
 * Checks the notebook commands as the page calls them, from the returned text down to
 * learning.json and the in-memory state. Program sets up a fake app whose notebook is loaded from
 * its configuration folder. Tests then feed it corrections through observe, run commands, and
 * compare four things: the answer, a copy of the state, the file and the generation number.
 * Switching collection or clearing raises the generation and marking a card does not, which
 * matters because an observation carrying another generation is dropped.
 */
#include "learning/learning_notebook.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "learning/observation.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/settings.h"
#include "support/fake_app.h"

namespace velko {
namespace {

using testing::read_file;
using testing::write_file;

const std::string EMPTY_ON = R"({"enabled":true,"corrections":0,"skipped":0,"entries":[],"error":null})";
const std::string EMPTY_OFF = R"({"enabled":false,"corrections":0,"skipped":0,"entries":[],"error":null})";

// The program right after the setup step: the notebook loaded from the
// configuration folder (prepared first by `prepare`) and the state registered.
struct Program {
    // An empty `prepare` leaves the configuration folder uncreated, which ReadWithoutFile relies
    // on. A given one must run before load_book, since the file is read here and not again by the
    // commands.
    explicit Program(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        if (prepare) prepare(f.config_dir());
        LoadedBook loaded = load_book(f.config_dir());
        f.app->manage(std::make_unique<AppState>(default_settings(), loaded.path, loaded.state));
    }
    App& app() { return *f.app; }
    AppState& state() { return f.app->state(); }
    // Copies the whole state while the lock is held, so a test can compare it later without
    // blocking other threads.
    LearningState notebook() { return *state().notebook.lock(); }
    std::filesystem::path file() const { return f.config_dir() / "learning.json"; }
    void observe(const std::string& source, const std::string& result) {
        // Passes the generation of this very moment, so the observation counts as current even
        // after a switch or a clear.
        state().notebook.observe_correction(app().clock, source, result, state().notebook.generation());
    }

    testing::FakeApp f;
};

// The ids of the cards, in the order the page shows them.
std::vector<std::uint64_t> card_ids(const std::string& answer) {
    std::vector<std::uint64_t> ids;
    const json::Value view = json::Value::parse(answer);
    for (const auto& card : view.at("entries")) ids.push_back(card.at("id"));
    return ids;
}

TEST(NotebookCommands, ReadWithoutFile) {
    Program p;
    EXPECT_EQ(get_learning(p.app()), EMPTY_ON);
    EXPECT_FALSE(std::filesystem::exists(p.f.config_dir()));  // reading writes nothing
    EXPECT_EQ(p.state().notebook.generation(), 0u);
}

TEST(NotebookCommands, SwitchingCollection) {
    Program p;
    EXPECT_EQ(set_learning_enabled(p.app(), false), EMPTY_OFF);
    EXPECT_EQ(p.state().notebook.generation(), 1u);
    // The switch is saved at once, so the choice survives a restart even with no card recorded.
    EXPECT_EQ(read_file(p.file()), book_to_json(new_book(false)));

    p.observe("tres", "très");
    EXPECT_EQ(get_learning(p.app()), EMPTY_OFF);  // nothing recorded, not even counted

    EXPECT_EQ(set_learning_enabled(p.app(), false), EMPTY_OFF);  // same value: saved and counted again
    EXPECT_EQ(p.state().notebook.generation(), 2u);
    EXPECT_EQ(set_learning_enabled(p.app(), true), EMPTY_ON);
    EXPECT_EQ(p.state().notebook.generation(), 3u);
    p.observe("tres", "très");
    EXPECT_EQ(p.notebook().book.entries.size(), 1u);
}

TEST(NotebookCommands, MarkLearnedMovesTheCard) {
    Program p;
    // The unchanged "=" tokens split the text into separate passages, so this one correction makes
    // three cards: a, b and c with ids 1, 2 and 3.
    p.observe("a = b = c", "A = B = C");
    p.observe("a = b", "A = B");
    p.observe("a", "A");  // counts: a 3, b 2, c 1
    const auto original = get_learning(p.app()).value();
    ASSERT_EQ(card_ids(original), (std::vector<std::uint64_t>{1, 2, 3}));
    // Index 0 is the order of recording, not the page's order: card 1 stays first in the book even
    // when the page shows it last.
    const Entry before = p.notebook().book.entries[0];

    const auto learned = mark_learned(p.app(), 1, true);
    ASSERT_TRUE(learned) << learned.error();
    // Card 1 has the highest count, 3, yet goes behind cards 2 and 3: learned cards come after the
    // ones still to review.
    EXPECT_EQ(card_ids(*learned), (std::vector<std::uint64_t>{2, 3, 1}));
    const Entry after = p.notebook().book.entries[0];
    EXPECT_TRUE(after.mastered);
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.last_seen, before.last_seen);
    EXPECT_EQ(load_book(p.f.config_dir()).state.book, p.notebook().book);
    // Marking a card must not make a correction already under way count as stale, so the
    // generation stays.
    EXPECT_EQ(p.state().notebook.generation(), 0u);

    // Since count and last_seen were left alone, unmarking gives back exactly the first answer,
    // order included.
    EXPECT_EQ(mark_learned(p.app(), 1, false), original);
}

TEST(NotebookCommands, UnknownCard) {
    Program p;
    p.observe("tres", "très");
    const std::string saved = read_file(p.file());
    // One card exists, with id 1. The ids tried are 0, the next id to be given out, and the
    // largest 64-bit value.
    for (const std::uint64_t id : {0ull, 2ull, 18'446'744'073'709'551'615ull}) {
        const auto refused = mark_learned(p.app(), id, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), MSG_CARD_GONE);
    }
    EXPECT_EQ(read_file(p.file()), saved);
    EXPECT_FALSE(p.notebook().book.entries[0].mastered);
}

TEST(NotebookCommands, FailedLoadIsKeptUntilCleared) {
    // Well-formed JSON, refused only because of its version and missing keys. The extra text lets
    // the test see that the user's content survives.
    const std::string unreadable = "{\"version\": 2, \"notes\": \"keep me\"}";
    Program p([&](const std::filesystem::path& folder) { write_file(folder / "learning.json", unreadable); });
    const std::string message(MSG_NOTEBOOK_UNREADABLE);
    EXPECT_EQ(get_learning(p.app()), R"({"enabled":false,"corrections":0,"skipped":0,"entries":[],"error":")" +
                                       message + "\"}");
    EXPECT_EQ(set_learning_enabled(p.app(), true), std::unexpected(message));
    // The load failure is reported before the card is looked up, so the message is not
    // MSG_CARD_GONE.
    EXPECT_EQ(mark_learned(p.app(), 1, true), std::unexpected(message));
    p.observe("tres", "très");
    EXPECT_EQ(read_file(p.file()), unreadable);
    EXPECT_EQ(p.state().notebook.generation(), 0u);
    EXPECT_TRUE(p.notebook().load_failed);

    // Clearing is the way out of a failed load: it replaces the file and lifts the failure.
    // Collection stays off because the failed load had put an empty, disabled notebook in memory.
    EXPECT_EQ(clear_learning(p.app()), EMPTY_OFF);
    EXPECT_EQ(read_file(p.file()), book_to_json(new_book(false)));
    EXPECT_FALSE(p.notebook().load_failed);
    EXPECT_EQ(p.state().notebook.generation(), 1u);
    EXPECT_EQ(set_learning_enabled(p.app(), true), EMPTY_ON);
    p.observe("tres", "très");
    EXPECT_EQ(p.notebook().book.entries.size(), 1u);
}

TEST(NotebookCommands, ClearKeepsCollectionAndRestartsIds) {
    Program p;
    p.observe("a = b", "A = B");
    EXPECT_EQ(p.notebook().book.next_id, 3u);
    EXPECT_EQ(clear_learning(p.app()), EMPTY_ON);
    EXPECT_EQ(p.state().notebook.generation(), 1u);
    // The clear raised the generation to 1 and observe reads it afresh, so this pair is accepted
    // and takes id 1 again.
    p.observe("c", "C");
    EXPECT_EQ(p.notebook().book.entries.at(0).id, 1u);
    EXPECT_EQ(p.notebook().book.next_id, 2u);
}

TEST(NotebookCommands, FailedSaveChangesNothing) {
    using Command = std::function<std::expected<std::string, std::string>(App&)>;
    const std::vector<std::pair<std::string, Command>> commands = {
        {"set_learning_enabled", [](App& a) { return set_learning_enabled(a, false); }},
        {"mark_learned", [](App& a) { return mark_learned(a, 1, true); }},
        {"clear_learning", [](App& a) { return clear_learning(a); }},
    };
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        Program p;
        // Gives mark_learned a card with id 1, so that it gets as far as the save instead of
        // failing on an unknown card.
        p.observe("tres", "très");
        std::filesystem::remove(p.file());
        std::filesystem::create_directories(p.file() / "inside");  // the rename cannot replace a folder
        // A planted error shows that a refused command neither clears nor replaces the message
        // already on display.
        p.state().notebook.lock()->error = "an earlier failure";
        const LearningState before = p.notebook();
        const std::string view = get_learning(p.app()).value();

        const auto refused = command(p.app());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string(MSG_NOTEBOOK_RENAME_FAILED) + std::system_category().message(EISDIR));
        // The comparison covers the book, the error and the load flag, so a command may change the
        // memory only after its save has succeeded.
        EXPECT_EQ(p.notebook(), before);
        EXPECT_EQ(get_learning(p.app()), view);
        EXPECT_EQ(p.state().notebook.generation(), 0u);
    }
}

// Commands and observations from several threads at once: each sees a whole
// notebook, and the file ends as the notebook in memory.
TEST(NotebookCommands, ConcurrentUse) {
    Program p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&p, t] {
            // Each thread uses seven words of its own, such as mot100 to mot106 for t = 1. That
            // makes 3 * 7 = 21 cards from 3 * 40 = 120 corrections.
            for (int i = 0; i < 40; ++i) p.observe("mot" + std::to_string(t * 100 + i % 7), "Mot");
        });
    }
    // Cards 1 to 5 may not exist yet when they are marked, so a refusal is fine here. Marking
    // leaves the generation alone; otherwise observations could be dropped and the total of 120
    // would not hold.
    threads.emplace_back([&p] {
        for (int i = 0; i < 40; ++i) {
            (void)mark_learned(p.app(), 1 + i % 5, i % 2 == 0);
            const auto view = json::Value::parse(get_learning(p.app()).value());
            EXPECT_TRUE(view.at("entries").is_array());
        }
    });
    for (auto& thread : threads) thread.join();
    const LearningState final_state = p.notebook();
    EXPECT_EQ(final_state.book.corrections, 120u);
    EXPECT_EQ(final_state.book.entries.size(), 21u);
    EXPECT_EQ(final_state.error, std::nullopt);
    EXPECT_EQ(load_book(p.f.config_dir()).state.book, final_state.book);
}

}  // namespace
}  // namespace velko
