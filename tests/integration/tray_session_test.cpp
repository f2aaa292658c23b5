/*
 * Checks the tray icon and its tooltip, then the life of a window session: its JSON payload, its
 * placement on a monitor, failures while showing it, and hiding it. The tests that need an app
 * start a FakeApp in the background, so that no view is open until they open one. Tooltip and
 * session meet in the last test, where hiding an open session also brings back the idle tooltip.
 */
#include <gtest/gtest.h>

#include "app/moxal.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"

namespace velko {
namespace {

using testing::FakeApp;

TEST(Tray, ImagePixels) {
    const auto image = draw_tray_icon();
    // 32 x 32 pixels of 4 bytes each.
    ASSERT_EQ(image.size(), 4096u);
    const auto pixel = [&](int x, int y) {
        // Rows follow one another from y = 0, four bytes to a pixel: (16, 15) starts at byte (15 *
        // 32 + 16) * 4 = 1984.
        const auto* p = &image[(y * 32 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> clear{0, 0, 0, 0}, white{255, 255, 255, 255}, violet{0xAD, 0x4F, 0xE5, 0xFF};
    const std::vector<std::tuple<int, int, std::array<int, 4>>> samples = {
        {0, 0, clear},    {3, 16, clear},   {31, 31, clear},   {4, 4, violet},   {27, 27, violet},
        {16, 15, white},  {8, 20, white},   {24, 4, white},    {7, 24, violet},  {16, 19, violet},
        {25, 6, violet},  {28, 3, clear},
    };
    for (const auto& [x, y, colour] : samples) EXPECT_EQ(pixel(x, y), colour) << x << "," << y;
    int white_count = 0, violet_count = 0, clear_count = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const auto p = pixel(x, y);
            white_count += p == white;
            violet_count += p == violet;
            clear_count += p == clear;
        }
    // The three counts add up to 1024, the whole image, so no pixel has a blended or other colour.
    // White and violet together make 576 = 24 x 24, which fits the square from 4 to 27 marked by
    // the samples.
    EXPECT_EQ(white_count, 119);
    EXPECT_EQ(violet_count, 457);
    EXPECT_EQ(clear_count, 448);
}

TEST(Tray, TooltipTexts) {
    Settings s;
    EXPECT_EQ(tray_tooltip_text(s), "Velko Moxal · Ctrl+Shift+Space · 0 for settings");
    s.language = Language::fr;
    EXPECT_EQ(tray_tooltip_text(s), "Velko Moxal · Ctrl+Shift+Space · 0 pour les réglages");
    s.language = Language::en;
    s.shortcuts.menu = "Control+Alt+KeyM";
    EXPECT_EQ(tray_tooltip_text(s), "Velko Moxal · Ctrl+Alt+M · 0 for settings");
    s.shortcuts.menu = "Shift+KeyM";
    // A shortcut with Shift as its only modifier has no display form, so its place stays empty
    // while both separators remain.
    EXPECT_EQ(tray_tooltip_text(s), "Velko Moxal ·  · 0 for settings");
}

TEST(Tray, StatusFollowsTheLanguageAndIdleComesBack) {
    FakeApp f({"velko", "--background"});
    ASSERT_TRUE(setup_app(*f.app).has_value());
    set_tray_status(*f.app, STATUS_WORKING);
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · working, wait for the signal before pasting");
    // The temporary guard is released at the end of this statement, before the next call. The
    // language is read at each update, so the change shows from the next status on.
    f.app->state().settings.lock()->language = Language::fr;
    set_tray_status(*f.app, STATUS_COPIED);
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · résultat copié, prêt à coller avec Ctrl+V");
    set_tray_status(*f.app, STATUS_INTERRUPTED);
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · traitement interrompu, voir le menu");
    refresh_tray_tooltip(*f.app);
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · Ctrl+Shift+Space · 0 pour les réglages");
    // A failed update keeps the previous text.
    f.framework.fail("tooltip", "gone");
    set_tray_status(*f.app, STATUS_WORKING);
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · Ctrl+Shift+Space · 0 pour les réglages");
}

TEST(Session, PayloadJson) {
    MoxalPayload p;
    // The largest 64-bit unsigned value must come out with all its digits; passing through a
    // double would round it.
    p.session_id = 18446744073709551615u;
    p.characters = 3;
    p.x = 0.1;
    // The product overflows to infinity, which JSON cannot express, so it is written as null.
    p.y = 1e300 * 1e300;  // not finite
    p.view = "result";
    p.error = "Ligne 1\n\"deux\"";
    p.result = "é";
    p.action = Action::english_improve;
    p.language = Language::fr;
    // Set only to show that it stays out of the JSON: the expected text has no such key.
    p.clipboard_sequence = 99;
    EXPECT_EQ(moxal_payload_json(p),
              R"({"session_id":18446744073709551615,"characters":3,"x":0.1,"y":null,"view":"result",)"
              R"("error":"Ligne 1\n\"deux\"","result":"é","action":"english_improve","language":"fr"})");
    MoxalPayload q;
    q.x = 412.5;
    q.y = -3;
    q.view = "menu";
    EXPECT_EQ(moxal_payload_json(q),
              R"({"session_id":0,"characters":0,"x":412.5,"y":-3,"view":"menu","error":null,)"
              R"("result":"","action":null,"language":"en"})");
}

TEST(Session, WindowCoversTheWorkAreaOfThePointersMonitor) {
    FakeApp f({"velko", "--background"});
    f.framework.monitors = {{{0, 0, 1920, 1040}, 1.0}, {{1920, 30, 2560, 1410}, 1.5}};
    // x = 2420 lies past the first monitor's right edge at 1920, so the second monitor, with scale
    // 1.5, must be chosen.
    f.framework.cursor = {2420.0, 331.0};
    ASSERT_TRUE(setup_app(*f.app).has_value());

    MoxalState record{"a😀é", "", std::nullopt, 7};
    ASSERT_TRUE(show_moxal_window(*f.app, record, "menu").has_value());
    const auto& g = f.framework.window.geometry;
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::make_tuple(1920, 30, 2560u, 1410u));
    // The window is placed and sized before the scale is read, and shown only after that, so it
    // does not appear at its old place.
    EXPECT_EQ(f.framework.calls,
              (std::vector<std::string>{"position", "size", "scale", "show", "focus"}));
    const auto payload = *f.app->state().snapshot.lock();
    ASSERT_TRUE(payload.has_value());
    // The pointer is given relative to the work area and divided by the scale: (2420 - 1920) / 1.5
    // is about 333.3, and (331 - 30) / 1.5 about 200.7.
    EXPECT_DOUBLE_EQ(payload->x, 500.0 / 1.5);
    EXPECT_DOUBLE_EQ(payload->y, 301.0 / 1.5);
    // Counts characters, not bytes; the emoji alone takes four bytes in UTF-8.
    EXPECT_EQ(payload->characters, 3u);
    EXPECT_EQ(payload->session_id, 7u);
    EXPECT_EQ(payload->clipboard_sequence, f.system.sequence);
}

TEST(Session, ShowFailuresAndTheStoredPayload) {
    struct Case {
        std::string operation;
        std::string message;
        // The payload is stored once placement and scale have succeeded but before the window is
        // shown. Earlier failures therefore leave no open session, while a failure of show, focus
        // or emit leaves the payload in place.
        bool payload_stored;
    };
    const std::vector<Case> cases = {
        {"cursor", "no pointer", false}, {"monitor", "no screens", false}, {"position", "cannot move", false},
        {"scale", "no scale", false},    {"show", "cannot show", true},    {"focus", "cannot focus", true},
        {"emit", "no bridge", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        FakeApp f({"velko", "--background"});
        ASSERT_TRUE(setup_app(*f.app).has_value());
        f.framework.fail(c.operation, c.message);
        const auto shown = show_moxal_window(*f.app, MoxalState{}, "menu");
        ASSERT_FALSE(shown.has_value());
        EXPECT_EQ(shown.error(), c.message);
        EXPECT_EQ(f.app->state().snapshot.lock()->has_value(), c.payload_stored);
    }
}

TEST(Session, HideEndsTheSessionAndCancelsOnlyAnOpenOne) {
    FakeApp f({"velko", "--background"});
    ASSERT_TRUE(setup_app(*f.app).has_value());
    AppState& state = f.app->state();
    // The clone sees a cancellation made later through the state, so it can tell whether the run
    // current at this point was cancelled.
    const auto token = state.cancel_token.lock()->clone();

    set_tray_status(*f.app, STATUS_COPIED);
    hide_moxal(*f.app);  // nothing open: only hides
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_EQ(f.framework.tray.spec.tooltip, std::string(STATUS_COPIED.english));
    EXPECT_EQ(f.framework.window.hide_count, 1);

    open_moxal_view(*f.app, "menu", std::string("Avis"));
    EXPECT_TRUE(token.is_cancelled());  // opening a view cancels the current run
    // The note travels twice: as the error of the payload and as the note of the session record.
    EXPECT_EQ((*state.snapshot.lock())->error, "Avis");
    EXPECT_EQ((*state.snapshot.lock())->characters, 0u);
    EXPECT_EQ(state.moxal_state.lock()->note, "Avis");

    hide_moxal(*f.app);
    EXPECT_FALSE(state.snapshot.lock()->has_value());
    EXPECT_FALSE(f.framework.window.visible);
    // Unlike the first hide, this one ends an open session, so the copied status gives way to the
    // idle text.
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · Ctrl+Shift+Space · 0 for settings");
}

}  // namespace
}  // namespace velko
