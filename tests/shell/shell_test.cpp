/*
 * Drives the tray program's window code against a fake Win32 layer and a fake registry, so no real
 * window, icon or autostart entry is touched. A test builds the window through start(), sends
 * messages straight to wndProc or calls a shell function, then reads back the fake's call log,
 * window records and tray records. The window handles, live state, configuration and hooks are
 * shared by the whole process, so the fixture and the tests that change them put them back. A test
 * send runs on its own thread, so those tests wait for it before they go on.
 */
#include <thread>

#include "core/settings_key.hpp"
#include "platform/system.hpp"
#include "publish/now_playing.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"
#include "shell/fake_win32.hpp"

namespace cuewire {
namespace {

// How often a test saw "Beenden" start the way out.
int quitsStarted = 0;

using namespace std::chrono_literals;
using namespace w32;

// Member fakes are constructed before the constructor's body and destroyed after the destructor's
// body, so the hooks and handles are reset while the fake they refer to still exists.
class Shell : public test::PublishTest {
protected:
  Shell() {
    debugOn = false;
    // Handles from an earlier test would make start() pass without a new window, because its check
    // looks for nothing but a non-zero hwndMain.
    handles = {};
  }
  ~Shell() override {
    handles = {};
    platform::setInterruptCleanup(nullptr); // the window registered one that uses this fake
  }

  // ASSERT_NE leaves only this helper when it fails. The calling test carries on, so later
  // failures in the same test may just follow from a missing main window.
  void start() {
    shell::initGUI();
    ASSERT_NE(handles.hwndMain, 0U);
  }
  // Sets the values the window shows under the state's mutex, as one step. The default for `sent`
  // is the clock's epoch, which stands for "nothing sent yet" and is displayed as "-".
  void setLive(bool connected, std::string artist, std::string title, bool cover = false,
               std::chrono::system_clock::time_point sent = {}) {
    std::lock_guard lock(state.mu);
    state.traktorConnected = connected;
    state.lastArtist = std::move(artist);
    state.lastTitle = std::move(title);
    state.lastCoverFound = cover;
    state.lastSentAt = sent;
  }
  // Waits for a test send's thread to put the button back: "Test senden", enabled.
  bool buttonRestored() {
    // Polls up to 200 times with 20 ms between, so about 4 s at most. Running out of time returns
    // false, as does a button that is enabled again with the wrong text.
    for (int i = 0; i < 200; ++i) {
      bool enabled = false;
      {
        // The lock ends with this block, before the sleep. Held across the sleep, it would keep
        // the sending thread from changing the fake while the test waits for that very change.
        std::lock_guard lock(fake.mu);
        enabled = fake.enabled[handles.hwndBtnTest];
      }
      if (enabled) { // the text was put back just before
        return fake.textOf(handles.hwndBtnTest) == "Test senden";
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The order is connection, API, artist, title, cover, time sent. The expected lists in
  // RefreshTextsAndTips rely on it.
  std::vector<std::string> values() {
    return {fake.textOf(handles.hwndTraktorVal), fake.textOf(handles.hwndAPIVal), fake.textOf(handles.hwndArtistVal),
            fake.textOf(handles.hwndTitleVal),   fake.textOf(handles.hwndCoverVal), fake.textOf(handles.hwndSentAtVal)};
  }

  // Records the window, tray, font and message calls, and holds switches such as failTrayAdd or
  // iconic with which a test shapes the system's answers.
  test::FakeWin32 fake;
  test::FakeRegistry registry;
};

// One expected control. Position, size and id are all long long so that they can be compared as a
// single vector, which prints every value when one of them differs.
struct Want {
  std::string cls, text;
  Word style;
  long long x, y, w, h, id;
};

// The controls as created at 100 %: class, text, style, place and id.
// Value labels carry SS_NOPREFIX (0x80): a title with "&" shows as typed; and SS_ENDELLIPSIS
// (0x4000): a long one ends in "..." on its own line.
std::vector<Want> layoutAt100() {
  // The entries stand in creation order, so entry i belongs to fake.windows[i + 1], with the main
  // window at 0. A control inserted in the window code needs its entry at the same place here. The
  // URL field's text is read from the configuration at the moment of the call, so a test that
  // edits the URL first gets the edited one.
  return {
      {"STATIC", "VERBINDUNG", 0x50000000, 14, 12, 444, 16, 0},
      {"STATIC", "Traktor Broadcast:", 0x50000000, 20, 36, 155, 18, 0},
      {"STATIC", "Warte auf Traktor...", 0x50004080, 180, 36, 276, 18, 0},
      {"STATIC", "Overlay API:", 0x50000000, 20, 58, 155, 18, 0},
      {"STATIC", "Pruefe Verbindung...", 0x50004080, 180, 58, 276, 18, 0},
      {"STATIC", "", 0x50001000, 14, 84, 444, 2, 0},
      {"STATIC", "LETZTER TRACK", 0x50000000, 14, 94, 444, 16, 0},
      {"STATIC", "Artist:", 0x50000000, 20, 118, 155, 18, 0},
      {"STATIC", "-", 0x50004080, 180, 118, 276, 18, 0},
      {"STATIC", "Titel:", 0x50000000, 20, 140, 155, 18, 0},
      {"STATIC", "-", 0x50004080, 180, 140, 276, 18, 0},
      {"STATIC", "Cover:", 0x50000000, 20, 162, 155, 18, 0},
      {"STATIC", "-", 0x50004080, 180, 162, 276, 18, 0},
      {"STATIC", "Zuletzt gesendet:", 0x50000000, 20, 184, 155, 18, 0},
      {"STATIC", "-", 0x50004080, 180, 184, 276, 18, 0},
      {"STATIC", "", 0x50001000, 14, 210, 444, 2, 0},
      {"STATIC", "EINSTELLUNGEN", 0x50000000, 14, 220, 444, 16, 0},
      {"STATIC", "Overlay API URL:", 0x50000000, 20, 244, 155, 18, 0},
      {"EDIT", cfg->APIURL, 0x50810080, 20, 262, 434, 24, 105}, // a tab stop too
      {"BUTTON", "Test senden", 0x50010000, 20, 302, 98, 28, 101},
      {"BUTTON", "Speichern", 0x50010000, 128, 302, 98, 28, 102},
      {"BUTTON", "Minimieren", 0x50010000, 236, 302, 98, 28, 103},
      {"BUTTON", "Beenden", 0x50010000, 344, 302, 110, 28, 106},
      {"BUTTON", "Einstellungen\u2026", 0x50010000, 344, 238, 110, 22, 107},
      {"BUTTON", "Beim Windows-Start automatisch starten", 0x50010003, 20, 348, 434, 24, 104},
      {"STATIC", "", 0x50004080, 20, 380, 434, 18, 0}, // why config.json was not used or saved
  };
}

// Picks the controls that get the bold font, by their text. Separators and the empty notice line
// fall under the regular one.
bool isHeading(const std::string& text) {
  return text == "VERBINDUNG" || text == "LETZTER TRACK" || text == "EINSTELLUNGEN";
}

// Where a window of `fake` stands now: x, y, w, h.
std::vector<long long> rectOf(const test::CreatedWindow& w) { return {w.x, w.y, w.w, w.h}; }

// Each control at `dpi`, and with the font for its kind (index into fake.fonts).
void expectLayoutAt(const test::FakeWin32& fake, long long dpi, std::size_t regular, std::size_t bold) {
  // Compares in the unscaled layout's order. The count is asserted first because the loop indexes
  // fake.windows by it.
  const std::vector<Want> want = layoutAt100();
  ASSERT_EQ(fake.windows.size(), want.size() + 1);
  // Scales from 96 dpi and rounds to the nearest pixel, halves upwards: a width of 155 at 144 dpi
  // gives (22320 + 48) / 96 = 233, where the exact value is 232.5. Scaling x and width separately
  // like this is part of what is checked, so the window code has to round the same way.
  const auto at = [dpi](long long v) { return (v * dpi + 48) / 96; };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const test::CreatedWindow& c = fake.windows[i + 1];
    EXPECT_EQ(rectOf(c), std::vector<long long>({at(want[i].x), at(want[i].y), at(want[i].w), at(want[i].h)}))
        << dpi << " " << i;
    const std::size_t font = isHeading(want[i].text) ? bold : regular;
    ASSERT_LT(font, fake.fonts.size());
    // Compares font handles and not just sizes, so a control left with a font of the previous
    // scale is noticed. at() throws for a control that was not given a font, which fails the test
    // as well.
    EXPECT_EQ(fake.fontOf.at(c.handle), fake.fonts[font].handle) << dpi << " " << i;
  }
}

TEST(W32Text, ConversionsAtTheBoundary) {
  EXPECT_EQ(toUtf16("Gr\u00fc\u00dfe \U0001F3A7"), u"Gr\u00fc\u00dfe \U0001F3A7");
  EXPECT_EQ(toUtf16("a\xff"), u"a\uFFFD");
  // The explicit length 3 keeps the zero byte in the string. A Windows text ends at the first
  // zero, so such a string is refused with an empty result and not cut short without notice.
  EXPECT_FALSE(toUtf16(std::string("a\0b", 3)));
  EXPECT_EQ(fromUtf16(u"ok\0ignored"), "ok");
  // An unpaired surrogate becomes U+FFFD and the text after it is kept. It is built from a number
  // because a string literal cannot spell a lone surrogate.
  EXPECT_EQ(fromUtf16(std::u16string(1, char16_t(0xD800)) + u"x"), "\uFFFDx");
  EXPECT_EQ(fromUtf16(u"\U0001F3A7"), "\U0001F3A7");
}

TEST_F(Shell, WrappersPackTheirCalls) {
  w32SetText(0, "nothing");
  EXPECT_TRUE(fake.log.empty()) << "a control that does not exist is skipped";
  w32SetText(0x42, std::string("a\0b", 3));
  // Text with a zero inside has no UTF-16 form here, so the call still goes out for control 0x42,
  // but with a null text.
  EXPECT_EQ(fake.nullTextCalls, std::vector<Word>{0x42});
  fake.texts[0x43] = std::u16string(600, u'x');
  // Reading a control's text gives at most 511 characters. The saving test further down meets the
  // same limit on the URL field.
  EXPECT_EQ(w32GetText(0x43), std::string(511, 'x'));
  fake.appIcon = 0;
  EXPECT_EQ(w32LoadAppIcon(), 0x7F00U) << "the stock icon when the program has none";
  EXPECT_EQ(w32TrackPopupMenu(0x3E0, 0x1000, -5, 7), 0U);
  // Coordinates left of or above the primary screen are negative. They must be sign-extended into
  // the 64-bit argument: -5 arrives as 2^64 - 5, which is the large number in the log. The window
  // handle 0x1000 is logged as 4096.
  EXPECT_EQ(fake.log.back(), "TrackPopupMenu 386 18446744073709551611 7 4096");
}

TEST_F(Shell, WindowAndTwentySixControls) {
  start();
  EXPECT_EQ(fake.registeredClass, "QZMCuewire050");
  EXPECT_EQ(fake.registered.HbrBackground, 16U);
  EXPECT_EQ(fake.registered.WndProc, 0xB81DU);
  EXPECT_EQ(fake.registered.HIcon, fake.registered.HIconSm);
  const test::CreatedWindow& main = fake.windows.at(0);
  EXPECT_EQ(main.text, "Cuewire v0.5.3  \u2014  Moonfold");
  EXPECT_EQ(main.style, 0xCA0000U);
  EXPECT_EQ(std::vector<long long>({main.x, main.y, main.w, main.h}), std::vector<long long>({100, 100, 474, 460}));
  const std::vector<Want> want = layoutAt100();
  // The main window and its 26 controls. Asserted before the loop, which reads windows 1 to 26.
  ASSERT_EQ(fake.windows.size(), 27U);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const test::CreatedWindow& c = fake.windows[i + 1];
    EXPECT_EQ(c.cls, want[i].cls) << i;
    EXPECT_EQ(c.text, want[i].text) << i;
    EXPECT_EQ(c.style, want[i].style) << i;
    EXPECT_EQ(std::vector<long long>({c.x, c.y, c.w, c.h, c.id}),
              std::vector<long long>({want[i].x, want[i].y, want[i].w, want[i].h, want[i].id}))
        << i;
    EXPECT_EQ(c.parent, handles.hwndMain);
  }
  // Ties the stored handles to the right controls: window 3 is layout entry 2, the connection
  // value, window 15 is entry 14, the time sent, and window 20 is entry 19, the test button. A
  // swapped handle would leave the layout correct and yet update the wrong line.
  EXPECT_EQ(handles.hwndTraktorVal, fake.windows[3].handle);
  EXPECT_EQ(handles.hwndSentAtVal, fake.windows[15].handle);
  EXPECT_EQ(handles.hwndBtnTest, fake.windows[20].handle);
  // The timer started inside the creation call, the tray icon after the controls, then shown.
  EXPECT_EQ(fake.count("SetTimer " + std::to_string(handles.hwndMain) + " 1 1000"), 1U);
  ASSERT_EQ(fake.tray.size(), 1U);
  EXPECT_EQ(fake.tray[0].op, nimAdd);
  // 7 combines the message, icon and tip flags, so one add call sets all three. Later refreshes
  // send the tip flag alone.
  EXPECT_EQ(fake.tray[0].flags, 7U);
  EXPECT_EQ(fake.tray[0].tip, "Cuewire v0.5.3");
  EXPECT_EQ(fake.tray[0].uid, 1U);
  EXPECT_EQ(fake.tray[0].callback, 0x8001U);
  EXPECT_EQ(fake.count("ShowWindow " + std::to_string(handles.hwndMain) + " 5"), 1U);
  EXPECT_EQ(fake.count("UpdateWindow"), 1U);
}

TEST_F(Shell, TheLayoutFollowsTheWindowsScale) {
  // Expected sizes follow from 474 x 460 and a font height of -12 at 96 dpi. At 144 dpi everything
  // grows by 1.5, to 711 x 690 and -18, and at 192 dpi it doubles.
  struct Scale {
    Word dpi;
    long long w, h;         // the window
    std::int32_t font;      // the message font's height
  };
  for (const Scale& sc : {Scale{96, 474, 460, -12}, Scale{144, 711, 690, -18}, Scale{192, 948, 920, -24},
                          Scale{0, 474, 460, -12}}) { // 0: a system that cannot tell; 100 %
    SCOPED_TRACE(sc.dpi);
    // Each round starts without handles and with a fake of its own, so the window, font and call
    // counts below belong to this scale alone.
    handles = {};
    test::FakeWin32 win;
    win.dpi = sc.dpi;
    shell::initGUI();
    ASSERT_NE(handles.hwndMain, 0U);
    EXPECT_EQ(rectOf(win.windows.at(0)), std::vector<long long>({100, 100, sc.w, sc.h}));
    // At 100 % the window already has its size from creation, so no resize is expected. The other
    // scales take exactly one.
    EXPECT_EQ(win.count("SetWindowPos"), sc.w == 474 ? 0U : 1U);
    // An unknown scale of 0 is replaced by 96 before the font metrics are requested. Otherwise the
    // request would name a scale of 0.
    EXPECT_EQ(win.count("SystemParametersInfoForDpi 41 504 " + std::to_string(sc.dpi == 0 ? 96 : sc.dpi)), 1U);
    ASSERT_EQ(win.fonts.size(), 2U);
    EXPECT_EQ(win.fonts[0].height, sc.font);
    EXPECT_EQ(win.fonts[0].weight, 400);
    EXPECT_EQ(win.fonts[0].face, "Segoe UI");
    EXPECT_EQ(win.fonts[1].height, sc.font);
    EXPECT_EQ(win.fonts[1].weight, 700) << "the headings stay bold";
    expectLayoutAt(win, sc.dpi == 0 ? 96 : static_cast<long long>(sc.dpi), 0, 1);
    // Shutting down inside the loop lets the font release be checked while this round's fake still
    // holds the handles. Both fonts must go, each once and in creation order.
    shell::performShutdown();
    EXPECT_EQ(win.deletedObjects, std::vector<Word>({win.fonts[0].handle, win.fonts[1].handle}))
        << "the fonts go with the window";
  }
}

TEST_F(Shell, AMoveToAnotherScaleLaysTheWindowOutAgain) {
  start();
  expectLayoutAt(fake, 96, 0, 1);
  // WM_DPICHANGED carries the new dpi in the low and the high word of its first argument, and a
  // pointer to the suggested rectangle in the second. The pointer refers to this lambda's own
  // copy, which lives just as long as the direct wndProc call needs it.
  const auto moveTo = [&](Word dpi, rect32 suggested) {
    return shell::wndProc(handles.hwndMain, wmDpiChanged, (dpi << 16) | dpi, reinterpret_cast<Word>(&suggested));
  };
  // The rectangle holds edges, not a size: 1960 to 2671 and 30 to 720 make 711 x 690 at (1960,
  // 30), here on a second screen to the right.
  EXPECT_EQ(moveTo(144, {1920 + 40, 30, 1920 + 40 + 711, 30 + 690}), 0U);
  EXPECT_EQ(rectOf(fake.windows.at(0)), std::vector<long long>({1960, 30, 711, 690})) << "the suggested rectangle";
  ASSERT_EQ(fake.fonts.size(), 4U);
  EXPECT_EQ(fake.fonts[2].height, -18);
  expectLayoutAt(fake, 144, 2, 3);
  EXPECT_EQ(fake.deletedObjects, std::vector<Word>({fake.fonts[0].handle, fake.fonts[1].handle}))
      << "the 100 % fonts are freed once no control uses them";

  EXPECT_EQ(moveTo(96, {100, 100, 574, 560}), 0U);
  // Each successful change creates a new regular and bold pair, so the third pair has the indices
  // 4 and 5. Returning to 96 dpi must also restore the exact original positions, which shows that
  // the layout is scaled from the base values and rounding does not build up.
  expectLayoutAt(fake, 96, 4, 5);
  EXPECT_EQ(rectOf(fake.windows.at(0)), std::vector<long long>({100, 100, 474, 460}));

  fake.noMetrics = true; // no font to be had: the controls keep theirs, the layout still follows
  EXPECT_EQ(moveTo(192, {0, 0, 948, 920}), 0U);
  // Still 6 fonts: a failed metrics query creates none, and the pair in use must not be deleted,
  // since the controls still draw with it.
  EXPECT_EQ(fake.fonts.size(), 6U);
  expectLayoutAt(fake, 192, 4, 5);
  EXPECT_EQ(shell::wndProc(handles.hwndMain, wmDpiChanged, 144, 0), 0U) << "no rectangle: nothing to do";
}

TEST_F(Shell, StartsHiddenOrHeadless) {
  // Has to be set before start(), because the decision to show the window is taken while it is
  // built.
  cfg.edit([&](Config& c) { c.AutoStartMinimized = true; });
  start();
  EXPECT_EQ(fake.count("ShowWindow"), 0U);
  EXPECT_EQ(fake.tray.size(), 1U) << "only the tray icon shows";
  shell::wndProc(handles.hwndMain, wmTrayIcon, 1, wmLButtonDblClk);
  EXPECT_EQ(fake.count("ShowWindow " + std::to_string(handles.hwndMain) + " 5"), 1U);

  // Clears the first window's handles so that the zero checked below comes from the failed
  // creation.
  handles = {};
  test::FakeWin32 failing;
  failing.failMainWindow = true;
  shell::initGUI();
  EXPECT_EQ(handles.hwndMain, 0U);
  // Without a main window there is nothing to receive the icon's messages, so no icon is added
  // either.
  EXPECT_TRUE(failing.tray.empty());
  EXPECT_EQ(failing.windows.size(), 0U);
}

TEST_F(Shell, RefreshTextsAndTips) {
  start();
  const auto sent = std::chrono::system_clock::now();
  // The expected text comes from the same function the window uses, so the test does not depend on
  // the time zone or the current time.
  const std::string sentText = shell::sentAtText(sent);
  struct Case {
    bool connected;
    std::string artist, title;
    bool cover;
    std::chrono::system_clock::time_point sent;
    std::vector<std::string> values;
    std::string tip;
  };
  // The rules behind the rows: the tip names the track only while connected and with an artist, so
  // "Moby" without a title gives "Moby - ", while a title alone falls back to the connection text.
  // Cover shows "-" until there is an artist or a title. CR and LF each become a blank, so
  // "C\r\nD" turns into "C", two blanks and "D", and U+2028 becomes one more.
  const Case cases[] = {
      {false, "", "", false, {}, {"Warte auf Traktor...", "Nicht erreichbar", "-", "-", "-", "-"}, "Cuewire v0.5.3"},
      {true, "", "", false, {}, {"Verbunden", "Nicht erreichbar", "-", "-", "-", "-"}, "Cuewire - Verbunden"},
      {true, "Moby", "", true, sent, {"Verbunden", "Nicht erreichbar", "Moby", "-", "Gefunden", sentText}, "Moby - "},
      {true, "", "Intro", false, {}, {"Verbunden", "Nicht erreichbar", "-", "Intro", "Nicht gefunden", "-"},
       "Cuewire - Verbunden"},
      {false, "Air", "Alpha", true, sent, {"Warte auf Traktor...", "Nicht erreichbar", "Air", "Alpha", "Gefunden", sentText},
       "Cuewire v0.5.3"},
      // A line break from the stream stays on the value's one line.
      {true, "A\nB", "C\r\nD\u2028E", false, {}, {"Verbunden", "Nicht erreichbar", "A B", "C  D E", "Nicht gefunden", "-"},
       "A B - C  D E"},
  };
  for (const auto& c : cases) {
    setLive(c.connected, c.artist, c.title, c.cover, c.sent);
    // Goes through the timer message, the way a running window refreshes, so the timer's id check
    // is covered too.
    shell::wndProc(handles.hwndMain, wmTimer, timerUpdateID, 0);
    EXPECT_EQ(values(), c.values) << c.artist << "/" << c.title;
    EXPECT_EQ(fake.tray.back().op, nimModify);
    EXPECT_EQ(fake.tray.back().flags, nifTip);
    EXPECT_EQ(fake.tray.back().tip, c.tip);
  }
  {
    // The block releases the mutex before refreshGUI reads the state.
    std::lock_guard lock(state.mu);
    state.apiReachable = true;
  }
  shell::refreshGUI();
  EXPECT_EQ(fake.textOf(handles.hwndAPIVal), "Erreichbar");
  // A tip longer than the record holds keeps its first 127 UTF-16 units.
  setLive(true, std::string(100, 'a'), std::string(100, 'b'));
  shell::refreshGUI();
  // 100 letters, 3 for the separator and 24 more letters make the 127 units, leaving the last
  // place of the 128-unit field for the terminating zero.
  EXPECT_EQ(fake.tray.back().tip, std::string(100, 'a') + " - " + std::string(24, 'b'));
  const std::size_t before = fake.log.size();
  shell::wndProc(handles.hwndMain, wmTimer, 99, 0);
  EXPECT_EQ(fake.log.size(), before) << "another timer does nothing";
  EXPECT_EQ(shell::sentAtText({}), "-");
}

TEST_F(Shell, TestButtonCycle) {
  start();
  // Keeps the answer back long enough for the disabled button and "Sende..." to be observed before
  // the send's thread restores them.
  overlay.setDelay(300ms);
  // The counter belongs to an object shared by the process, so the test compares against its value
  // before the click and not against zero.
  const std::uint64_t cards = nowPlaying().testCards();
  shell::wndProc(handles.hwndMain, wmCommand, idcBtnTest, handles.hwndBtnTest);
  EXPECT_EQ(nowPlaying().testCards(), cards + 1) << "the built-in pages show the test card too";
  EXPECT_EQ(fake.textOf(handles.hwndBtnTest), "Sende...");
  {
    // The send's thread writes to the same table when it finishes, so the read needs the fake's
    // lock.
    std::lock_guard lock(fake.mu);
    EXPECT_FALSE(fake.enabled[handles.hwndBtnTest]);
  }
  ASSERT_TRUE(overlay.waitForRequests(1, 2s));
  EXPECT_EQ(overlay.requests()[0].body, R"({"artist":"Moonfold","title":"Test Signal"})");
  EXPECT_TRUE(buttonRestored());
  std::lock_guard lock(state.mu);
  // The send counts for the time shown in the window, yet leaves the artist untouched, so the test
  // card does not replace the track on display.
  EXPECT_NE(state.lastSentAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(state.lastArtist, "") << "a test send is not a track";
}

TEST_F(Shell, SaveTakesTheFieldAsTyped) {
  // The save writes config.json beside the running executable: here, the test binary's.
  const auto file = cfgPath();
  // With no file there at the start, its absence after the empty save proves that nothing was
  // written.
  std::filesystem::remove(file);
  start();
  const std::string before = cfg->APIURL;
  fake.texts[handles.hwndURLEdit] = u"";
  shell::wndProc(handles.hwndMain, wmCommand, idcBtnSave, 0);
  EXPECT_EQ(fake.textOf(handles.hwndURLEdit), before) << "an empty field gets the current URL back";
  EXPECT_EQ(cfg->APIURL, before);

  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing saved";

  // The blanks around the URL are kept: the field is taken as typed, without trimming.
  fake.texts[handles.hwndURLEdit] = u"  http://10.0.0.5:3000  ";
  // Changes a setting the window does not show. As no file exists yet, the save writes the whole
  // current configuration, and this port must be in it.
  cfg.edit([&](Config& c) { c.BroadcastPort = 9000; });
  shell::saveUISettings();
  EXPECT_EQ(cfg->APIURL, "  http://10.0.0.5:3000  ");
  Config expected = *cfg.get();
  EXPECT_EQ(platform::readWholeFile(file).value_or(""), encodeConfig(expected));
  EXPECT_NE(platform::readWholeFile(file).value_or("").find("\"broadcastPort\": 9000"), std::string::npos);
  fake.texts[handles.hwndURLEdit] = u"http://h/" + std::u16string(600, u'p');
  shell::saveUISettings();
  // The typed URL has 9 + 600 = 609 characters. Reading the field stops at 511, so 502 of the p's
  // remain.
  EXPECT_EQ(cfg->APIURL.size(), 511U);
  std::filesystem::remove(file);
}

// "Speichern" changes the apiUrl of the file and nothing else; a file it could not read whole
// (a typo, a Windows path with single backslashes, a password that is no text, bytes of a
// legacy code page) is kept byte for byte, and the window and the log say why.
TEST_F(Shell, SaveNeverWritesOverAFileItCouldNotReadWhole) {
  test::TempDir dir;
  const auto file = dir.path() / "config.json";
  // The config path is shared by the process. It is remembered here and put back at the end for
  // the tests that follow.
  const auto saved = cfgPath();
  useConfigFile(file);
  start();
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // "" when the file must stay as it was
    std::string notice; // the line under the settings
    std::string logged; // the log's reason, "" for none
  };
  const std::vector<Case> cases = {
      {"trailing comma", "{\n  \"broadcastPass\": \"geheim\",\n}", "",
       "Nicht gespeichert: config.json fehlerhaft (Zeile 3, Spalte 1)",
       ": line 3, column 1: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"single backslashes", "{\"broadcastPass\": \"geheim\", \"nowPlayingFile\": \"C:\\OBS\\np.txt\"}", "",
       "Nicht gespeichert: config.json fehlerhaft (Zeile 1, Spalte 51)",
       ": line 1, column 51: syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"password of another type", "{\"broadcastPass\": 1234}", "", "Nicht gespeichert: config.json fehlerhaft",
       ": broadcastPass is not a text"},
      {"legacy code page", "{\"broadcastPass\": \"Stra\xdf" "e\"}", "", "Nicht gespeichert: config.json fehlerhaft",
       ": the file is not valid UTF-8"},
      {"only apiUrl changes, every spelling of it, unknown members kept",
       "{\"APIURL\": \"http://old:1\", \"broadcastPass\": \"geheim\", \"volume\": 11, \"traktorVolumes\": "
       "{\"C:\": \"/mnt/c\"}, \"ratio\": 1.5, \"tracklist\": true}",
       "{\n  \"APIURL\": \"http://new:2/?a\\u0026b\",\n  \"broadcastPass\": \"geheim\",\n  \"volume\": 11,\n"
       "  \"traktorVolumes\": {\n    \"C:\": \"/mnt/c\"\n  },\n  \"ratio\": 1.5,\n  \"tracklist\": true\n}",
       "", ""},
      {"no apiUrl yet: it comes first", "{\"broadcastPort\": 9000}",
       "{\n  \"apiUrl\": \"http://new:2/?a\\u0026b\",\n  \"broadcastPort\": 9000\n}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::replaceFile(file, c.before));
    // A marker, so that a successful save has to clear the notice. With an empty text beforehand,
    // a save that leaves the line alone would pass too.
    fake.texts[handles.hwndNotice] = u"before";
    fake.texts[handles.hwndURLEdit] = u"http://new:2/?a&b";
    // Created anew in each round, after the setup, so it holds just the lines this one save logs.
    test::LogCapture capture;
    shell::wndProc(handles.hwndMain, wmCommand, idcBtnSave, 0);
    EXPECT_EQ(cfg->APIURL, "http://new:2/?a&b") << "the URL counts from now on either way";
    EXPECT_EQ(platform::readWholeFile(file).value_or(""), c.after.empty() ? c.before : c.after);
    EXPECT_EQ(fake.textOf(handles.hwndNotice), c.notice);
    if (c.logged.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << capture.all();
    } else {
      ASSERT_EQ(capture.untimed().size(), 1U) << capture.all();
      // Start and end of the line are checked separately, which leaves room for further detail
      // from the parser between them.
      EXPECT_TRUE(capture.untimed()[0].starts_with("[!] Settings not saved to " + platform::pathText(file) + c.logged))
          << capture.untimed()[0];
      EXPECT_TRUE(capture.untimed()[0].ends_with(" \u2014 the overlay URL applies until Cuewire ends"));
    }
  }
  useConfigFile(saved);
}

// A config file beside the program that could not be used: the window says so from the start.
TEST_F(Shell, TheWindowNamesAConfigFileThatCouldNotBeUsed) {
  // Set before start(), since the notice is filled while the window is built. The wording differs
  // from a failed save: here the defaults are in force.
  cfgProblem = ConfigProblem{.kind = ConfigProblem::broken, .reason = "x", .line = 4, .column = 2};
  start();
  EXPECT_EQ(fake.textOf(handles.hwndNotice), "config.json fehlerhaft (Zeile 4, Spalte 2) \u2013 Standardwerte aktiv");
  cfgProblem.reset();
}

// "Einstellungen…" opens the settings page the shell's way, its link carrying the page's key;
// with no browser to open, the log says how to get the link, and never holds the key.
TEST_F(Shell, TheSettingsButtonOpensThePageInTheDefaultBrowser) {
  test::TempDir dir;
  const auto saved = cfgPath();
  // The page's key is kept with the config file, so a temporary directory keeps this test's key
  // away from the one beside the test binary.
  useConfigFile(dir.path() / "config.json");
  cfg.edit([](Config& c) { c.BroadcastPort = 8123; });
  const std::string key = settingsKey().value_or("none");
  start();
  shell::wndProc(handles.hwndMain, wmCommand, idcBtnSettings, 0);
  // The port in the link is the configured 8123, so a changed port has to reach the button without
  // further steps.
  EXPECT_EQ(fake.count("ShellExecuteW 0 open http://127.0.0.1:8123/settings?key=" + key + " - - 1"), 1U);
  EXPECT_EQ(log.count("No browser"), 0) << log.all();
  // ShellExecute reports success with a value above 32, so 2 is a failure.
  fake.shellExecuteResult = 2;
  shell::wndProc(handles.hwndMain, wmCommand, idcBtnSettings, 0);
  EXPECT_EQ(log.count("[!] No browser could be opened for the settings: cuewire --settings-link prints their link"), 1)
      << log.all();
  EXPECT_EQ(log.all().find(key), std::string::npos);
  useConfigFile(saved);
}

TEST_F(Shell, TrayMenuCommands) {
  test::TempDir dir;
  const auto saved = cfgPath();
  useConfigFile(dir.path() / "config.json"); // where the settings page's key is kept
  start();
  fake.menuChoice = 0; // dismissed
  shell::wndProc(handles.hwndMain, wmTrayIcon, 1, wmRButtonUp);
  // The entry with id 0 and no text is the separator above "Beenden".
  EXPECT_EQ(fake.menuItems, (std::vector<std::pair<Word, std::string>>{
                                {idmShow, "Oeffnen"},
                                {idmTest, "Test senden"},
                                {idmSettings, "Einstellungen"},
                                {0, ""},
                                {idmQuit, "Beenden"}}));
  EXPECT_EQ(fake.destroyedMenus.size(), 1U);
  EXPECT_EQ(fake.count("TrackPopupMenu 386 640 1050 " + std::to_string(handles.hwndMain)), 1U);

  fake.menuChoice = idmShow;
  shell::showTrayContextMenu();
  // Once at start and once from the menu.
  EXPECT_EQ(fake.count("ShowWindow " + std::to_string(handles.hwndMain) + " 5"), 2U);

  fake.menuChoice = idmTest;
  shell::showTrayContextMenu();
  EXPECT_TRUE(overlay.waitForRequests(1, 2s));
  // Waiting here matters for the steps below: "Beenden" destroys the window, and the thread must
  // have finished with its button by then.
  EXPECT_TRUE(buttonRestored()) << "the send's thread is done with the window";

  fake.menuChoice = idmSettings;
  shell::showTrayContextMenu();
  EXPECT_EQ(fake.count("ShellExecuteW 0 open " + shell::settingsPageUrl() + " - - 1"), 1U);
  EXPECT_NE(shell::settingsPageUrl().find("/settings?key="), std::string::npos);
  useConfigFile(saved);

  fake.menuChoice = idmQuit;
  quitsStarted = 0;
  // The lambda needs no capture because the counter is a namespace variable. The hook is removed
  // right after the call, so that later tests do not count into it.
  shell::setQuitStarted([] { ++quitsStarted; });
  shell::showTrayContextMenu();
  shell::setQuitStarted(nullptr);
  EXPECT_EQ(quitsStarted, 1) << "the way out's deadline started";
  EXPECT_EQ(fake.count("DestroyWindow"), 1U);
  EXPECT_EQ(fake.count("PostQuitMessage 0"), 1U);
  EXPECT_EQ(fake.tray.back().op, nimDelete);
  // One for each menu opened so far: dismissed, show, test, settings and quit. A menu must be
  // destroyed even when its command ends the program.
  EXPECT_EQ(fake.destroyedMenus.size(), 5U) << "destroyed on every way out";

  // When no menu can be created, nothing may be tracked, hence the unchanged count.
  fake.failMenu = true;
  const std::size_t before = fake.count("TrackPopupMenu");
  shell::showTrayContextMenu();
  EXPECT_EQ(fake.count("TrackPopupMenu"), before);
  shell::wndProc(handles.hwndMain, wmTrayIcon, 1, 0x0201); // a single click does nothing
  EXPECT_EQ(fake.count("TrackPopupMenu"), before);
}

TEST_F(Shell, TheTrayRestoresAMinimisedWindowAndOutlivesExplorer) {
  start();
  const std::string main = std::to_string(handles.hwndMain);
  // A minimised window needs SW_RESTORE (9), as SW_SHOW (5) would leave it in the taskbar. Both
  // ways in, the menu and the double click, must make that choice.
  fake.iconic = true; // minimised to the taskbar
  fake.menuChoice = idmShow;
  shell::showTrayContextMenu();
  EXPECT_EQ(fake.count("ShowWindow " + main + " 9"), 1U) << "SW_RESTORE";
  shell::wndProc(handles.hwndMain, wmTrayIcon, 1, wmLButtonDblClk);
  EXPECT_EQ(fake.count("ShowWindow " + main + " 9"), 2U);
  fake.iconic = false;
  shell::wndProc(handles.hwndMain, wmTrayIcon, 1, wmLButtonDblClk);
  EXPECT_EQ(fake.count("ShowWindow " + main + " 5"), 2U) << "shown at start, then by the double click";

  // Explorer restarts: its broadcast brings the icon back, with its tip and callback.
  EXPECT_EQ(fake.count("RegisterWindowMessageW TaskbarCreated"), 1U);
  const std::size_t adds = fake.tray.size();
  // The message number is handed out at run time by RegisterWindowMessageW, so wndProc has to
  // compare with the registered value and cannot use a constant.
  EXPECT_EQ(shell::wndProc(handles.hwndMain, static_cast<std::uint32_t>(test::FakeWin32::kTaskbarCreated), 0, 0), 0U);
  // The icon is added again although the program had already added it, because the new taskbar
  // knows nothing of the earlier one.
  ASSERT_EQ(fake.tray.size(), adds + 1);
  EXPECT_EQ(fake.tray.back().op, nimAdd);
  EXPECT_EQ(fake.tray.back().flags, 7U);
  EXPECT_EQ(fake.tray.back().callback, 0x8001U);
}

TEST_F(Shell, ATrayIconTheShellRefusedIsAddedOnTheNextTick) {
  fake.failTrayAdd = true; // no notification area yet, as early in a logon
  start();
  // The trailing 0 is the add operation. Over the test the count goes 1, 2, 3, 3: the refused
  // start, a refused retry, the accepted retry, and then a tick that leaves it alone.
  EXPECT_EQ(fake.count("Shell_NotifyIconW 0"), 1U);
  shell::wndProc(handles.hwndMain, wmTimer, timerUpdateID, 0);
  EXPECT_EQ(fake.count("Shell_NotifyIconW 0"), 2U) << "retried while refused";
  fake.failTrayAdd = false;
  shell::wndProc(handles.hwndMain, wmTimer, timerUpdateID, 0);
  EXPECT_EQ(fake.count("Shell_NotifyIconW 0"), 3U);
  shell::wndProc(handles.hwndMain, wmTimer, timerUpdateID, 0);
  EXPECT_EQ(fake.count("Shell_NotifyIconW 0"), 3U) << "once taken, never added again";
}

TEST_F(Shell, ASecondStartBringsTheRunningWindowForward) {
  EXPECT_FALSE(shell::handOverToRunningInstance()) << "the first start goes on";
  // 0x2222 is the 8738 found in the log lines below.
  fake.runningWindow = 0x2222;
  fake.iconic = true;
  EXPECT_TRUE(shell::handOverToRunningInstance());
  // Both starts ask for the same mutex name, and finding it taken is what marks the second start.
  // "Local\\" limits the name to the logon session, so another user's session can run its own
  // copy.
  EXPECT_EQ(fake.mutexes, (std::vector<std::string>{"Local\\MoonfoldCuewire", "Local\\MoonfoldCuewire"}));
  // Just one search for two calls: the first start does not look for a window.
  EXPECT_EQ(fake.count("FindWindowW QZMCuewire050"), 1U);
  EXPECT_EQ(fake.count("ShowWindow 8738 9"), 1U) << "restored, shown";
  EXPECT_EQ(fake.count("SetForegroundWindow 8738"), 1U);
  fake.runningWindow = 0; // the running one has no window (no desktop at its start)
  // The mutex decides, not the window: a second start must give way even when there is nothing to
  // bring forward.
  EXPECT_TRUE(shell::handOverToRunningInstance()) << "it still serves the port";
}

TEST_F(Shell, TabAndEnterGoThroughTheDialogManager) {
  start();
  // The loop hands every message to IsDialogMessage first: what it takes is not dispatched.
  w32::winMSG key;
  key.HWnd = handles.hwndURLEdit;
  key.Message = 0x0100; // WM_KEYDOWN
  w32::winMSG tick;
  tick.HWnd = handles.hwndMain;
  tick.Message = wmTimer;
  // The key message is addressed to the URL field, but it is offered to the dialog manager under
  // the main window's handle. It is taken there, so just the timer message (275) reaches
  // TranslateMessage and DispatchMessageW, which explains the counts of 1.
  fake.queue = {key, tick};
  shell::runMessageLoop();
  EXPECT_EQ(fake.count("IsDialogMessageW " + std::to_string(handles.hwndMain) + " 256"), 1U);
  EXPECT_EQ(fake.count("IsDialogMessageW " + std::to_string(handles.hwndMain) + " 275"), 1U);
  EXPECT_EQ(fake.count("TranslateMessage"), 1U);
  EXPECT_EQ(fake.count("DispatchMessageW"), 1U);

  // Enter in the URL field arrives as IDOK and saves as "Speichern" does.
  const auto file = cfgPath();
  std::filesystem::remove(file);
  fake.texts[handles.hwndURLEdit] = u"http://10.0.0.9:3000";
  shell::wndProc(handles.hwndMain, wmCommand, idOk, 0);
  EXPECT_EQ(cfg->APIURL, "http://10.0.0.9:3000");
  EXPECT_NE(platform::readWholeFile(file).value_or("").find("\"apiUrl\": \"http://10.0.0.9:3000\""), std::string::npos);
  std::filesystem::remove(file);
}

// Ctrl+C in the console it was started from, or that console closed: the icon goes first.
TEST_F(Shell, AConsoleInterruptTakesTheTrayIconAway) {
  start();
  ASSERT_TRUE(shell::trayIconShown());
  // Runs the cleanup the window registered when it was built, without going through the normal
  // shutdown. The second tray record must name the same window and id as the first, since that
  // pair identifies the icon.
  platform::cleanUpAfterInterrupt();
  ASSERT_EQ(fake.tray.size(), 2U);
  EXPECT_EQ(fake.tray[1].op, nimDelete);
  EXPECT_EQ(fake.tray[1].hwnd, handles.hwndMain);
  EXPECT_EQ(fake.tray[1].uid, 1U);
  EXPECT_FALSE(shell::trayIconShown());
}

TEST_F(Shell, CloseMinimizeAndQuit) {
  start();
  shell::wndProc(handles.hwndMain, wmCommand, idcBtnMinimize, 0);
  // "Minimieren" hides the window (0) and does not put it in the taskbar. The tray icon is then
  // the way back.
  EXPECT_EQ(fake.count("ShowWindow " + std::to_string(handles.hwndMain) + " 0"), 1U);
  // 77 is the fake's answer from DefWindowProc, so the return value shows that the result is
  // passed on unchanged.
  EXPECT_EQ(shell::wndProc(handles.hwndMain, 0x0200, 1, 2), 77U) << "unhandled messages go to DefWindowProc";
  quitsStarted = 0;
  shell::setQuitStarted([] { ++quitsStarted; });
  // Closing the window ends the program, unlike "Minimieren": the quit hook runs, the timer stops
  // and the message loop is told to end.
  shell::wndProc(handles.hwndMain, wmClose, 0, 0);
  shell::setQuitStarted(nullptr);
  EXPECT_EQ(quitsStarted, 1) << "the way out's deadline started";
  EXPECT_EQ(fake.count("Shell_NotifyIconW 2"), 2U) << "removed by the shutdown and by the destroy handling";
  EXPECT_EQ(fake.count("KillTimer " + std::to_string(handles.hwndMain) + " 1"), 1U);
  EXPECT_EQ(fake.count("PostQuitMessage 0"), 1U);
}

TEST_F(Shell, Autostart) {
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  // Done before start(), as the box takes its initial state from the registry while the window is
  // built.
  shell::setAutostart(true);
  ASSERT_TRUE(registry.values.contains(u"MoonfoldCuewire"));
  // The path is stored in quotes, because an unquoted path with blanks could be split when Windows
  // runs the command.
  EXPECT_EQ(registry.values[u"MoonfoldCuewire"].text, *toUtf16("\"" + exe->string() + "\""));
  EXPECT_TRUE(shell::getAutostart());
  start();
  EXPECT_EQ(fake.checks[handles.hwndAutostart], bstChecked) << "the box starts ticked";

  // The box changes first and the command message follows. The handler reads the box's new state
  // and so removes the entry here.
  fake.checks[handles.hwndAutostart] = 0;
  shell::wndProc(handles.hwndMain, wmCommand, idcChkAutostart, handles.hwndAutostart);
  EXPECT_FALSE(registry.values.contains(u"MoonfoldCuewire"));
  shell::setAutostart(false); // already gone: nothing changes
  EXPECT_FALSE(shell::getAutostart());

  registry.values[u"MoonfoldCuewire"] = {shell::kRegDword, u"", {}};
  EXPECT_FALSE(shell::getAutostart()) << "a value of another type does not count";
  // A text of either string type counts as switched on, whatever program it names. The stored path
  // is not compared with the running one.
  registry.values[u"MoonfoldCuewire"] = {shell::kRegExpandSz, u"elsewhere", {}};
  EXPECT_TRUE(shell::getAutostart());
  registry.failOpen = true;
  EXPECT_FALSE(shell::getAutostart());
  // With the registry refusing to open, switching on must return without a fault and without a key
  // left open.
  shell::setAutostart(true);
  EXPECT_EQ(registry.openKeys, 0) << "every opened key was closed";
}

// Windows' own startup switch (Task Manager, the settings' startup apps) can hold our entry off.
TEST_F(Shell, AutostartAgreesWithWindowsOwnSwitch) {
  using Bytes = std::vector<std::uint8_t>;
  // What ticking the box has to write where Windows holds the entry off.
  const Bytes enabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes disabled = {3, 0, 0, 0, 0x10, 0x6E, 0x2B, 0x6A, 0xC5, 0x6B, 0xDB, 0x01}; // with the time it was turned off
  struct Case {
    const char* what;
    bool keyExists;
    std::optional<Bytes> value;
    std::uint32_t type;
    bool ticked;              // the box at start
    std::optional<Bytes> afterTick; // Windows' switch once the user ticks the box
  };
  // Judged by the first byte: 02 and 06 leave the entry on, 03 and 07 hold it off, and an empty or
  // non-binary value does not hold it off. Ticking writes `enabled` only in the two rows that were
  // off. The others keep their bytes exactly, so 06 is not turned into 02.
  for (const Case& c : {
           Case{"no key", false, std::nullopt, shell::kRegBinary, true, std::nullopt},
           Case{"no value", true, std::nullopt, shell::kRegBinary, true, std::nullopt},
           Case{"enabled", true, enabled, shell::kRegBinary, true, enabled},
           Case{"enabled, as 06", true, Bytes{6, 0, 0, 0}, shell::kRegBinary, true, Bytes{6, 0, 0, 0}},
           Case{"disabled", true, disabled, shell::kRegBinary, false, enabled},
           Case{"disabled, as 07", true, Bytes{7}, shell::kRegBinary, false, enabled},
           Case{"empty", true, Bytes{}, shell::kRegBinary, true, Bytes{}},
           Case{"not binary", true, Bytes{3}, shell::kRegDword, true, Bytes{3}},
       }) {
    SCOPED_TRACE(c.what);
    handles = {};
    test::FakeWin32 win;
    test::FakeRegistry reg;
    // The program's own entry exists in every row, so a box that starts unticked can only be due
    // to Windows' switch.
    reg.values[u"MoonfoldCuewire"] = {shell::kRegSz, u"\"C:\\Cuewire\\cuewire.exe\"", {}};
    // A missing key and a key without a value are separate cases: the first fails at opening, the
    // second at reading. Both mean that Windows has no objection.
    reg.noApprovedKey = !c.keyExists;
    if (c.value) {
      reg.approved[u"MoonfoldCuewire"] = {c.type, u"", *c.value};
    }
    shell::initGUI();
    EXPECT_EQ(win.checks[handles.hwndAutostart], c.ticked ? bstChecked : 0U);

    // Also done where the box is ticked already, to show that switching on again does not disturb
    // an existing value.
    win.checks[handles.hwndAutostart] = bstChecked; // the user ticks it
    shell::wndProc(handles.hwndMain, wmCommand, idcChkAutostart, handles.hwndAutostart);
    EXPECT_TRUE(shell::getAutostart());
    if (c.afterTick) {
      ASSERT_TRUE(reg.approved.contains(u"MoonfoldCuewire"));
      EXPECT_EQ(reg.approved[u"MoonfoldCuewire"].bytes, *c.afterTick);
    } else {
      EXPECT_FALSE(reg.approved.contains(u"MoonfoldCuewire")) << "nothing written where Windows has nothing";
    }
    win.checks[handles.hwndAutostart] = 0; // and unticks it: our entry goes, Windows' switch stays as it is
    shell::wndProc(handles.hwndMain, wmCommand, idcChkAutostart, handles.hwndAutostart);
    EXPECT_FALSE(reg.values.contains(u"MoonfoldCuewire"));
    EXPECT_FALSE(shell::getAutostart());
    // Counts every path of this round: reading at start, ticking, reading again and unticking.
    EXPECT_EQ(reg.openKeys, 0) << "every opened key was closed";
  }
}

} // namespace
} // namespace cuewire
