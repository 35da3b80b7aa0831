/*
 * Pins the exact text of a headless installer run, from option lists and component rows to
 * questions, progress table and summary. The builders are called directly with JSON or plain
 * values and return strings, so nothing is installed or drawn. Missing keys, nulls and wrong types
 * are fed in because the builders must still return text for them. The sink is the one object with
 * state: events go in, then its lines and outcome are read back.
 */
#include "installer/src/headless/terminal_text.h"

#include <gtest/gtest.h>

#include "installer/src/headless/headless_sink.h"

namespace installer {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Pieces from all the strings join one list. An empty string still yields one empty piece, while
// no strings yield an empty list.
TEST(SplitList, PiecesAreTrimmedEmptyOnesKeptAndOptionsJoined) {
  EXPECT_EQ(split_list({"a,,b"}), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_list({"a", "b"}), (Lines{"a", "b"}));
  // U+00A0 is a no-break space of two bytes in UTF-8, so a trim that knows only ASCII blanks would
  // leave it behind.
  EXPECT_EQ(split_list({" a ,\tb\u00a0"}), (Lines{"a", "b"}));
  EXPECT_EQ(split_list({}), Lines{});
  EXPECT_EQ(split_list({""}), Lines{""});
}

TEST(MachineText, FallsBackWhereTheBootRecordIsSilent) {
  // Sizes are rounded to whole gigabytes, 15.6 to 16 and 412.4 to 412. The issue 7 is no string,
  // so its line keeps the mark without text.
  const json full = json::parse(R"({
    "profile": {"cpu": "Apple M2", "cores": 8, "ramGb": 15.6, "gpus": [{"name": "Apple M2 GPU"}], "diskFreeGb": 412.4},
    "dirs": {"models": "/home/u/Models"},
    "eligibility": {"issues": ["Needs 8 GB of memory", 7]}})");
  EXPECT_EQ(machine_text(full),
            "  Apple M2 · 8 cores · 16 GB · Apple M2 GPU\n"
            "  412 GB free for models at /home/u/Models\n"
            "  ! Needs 8 GB of memory\n"
            "  ! \n"
            "\n");
  // A missing core count prints as null and missing memory as 0 GB, but a null diskFreeGb drops
  // the disk line.
  const json bare = json::parse(R"({"profile": {"gpus": [], "diskFreeGb": null}})");
  EXPECT_EQ(machine_text(bare), "  ? · null cores · 0 GB · no discrete GPU\n\n");
  EXPECT_EQ(machine_text(json::parse(R"({"profile": {"gpus": [{"vendor": "x"}], "diskFreeGb": 3}})")),
            "  ? · null cores · 0 GB · no discrete GPU\n  3 GB free for models at \n\n");
}

TEST(ListLine, SizeLabelAndPaddingThatNeverCuts) {
  // A download must be a positive whole number; 0, -5, 1.5 and a missing key read as included. The
  // unit is chosen before rounding, with GB from 1000000000 on, so 999999999 becomes 1000 MB and
  // not 1.0 GB.
  struct Case {
    json row;
    std::string size;
  } cases[] = {
      {json::parse(R"({"download": 0})"), "included"},
      {json::parse(R"({})"), "included"},
      {json::parse(R"({"download": -5})"), "included"},
      {json::parse(R"({"download": 1.5})"), "included"},
      {json::parse(R"({"download": 14885818})"), "15 MB download"},
      {json::parse(R"({"download": 999999999})"), "1000 MB download"},
      {json::parse(R"({"download": 1000000000})"), "1.0 GB download"},
      {json::parse(R"({"download": 4450000000})"), "4.5 GB download"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(&c.row), c.size) << c.row.dump();
  EXPECT_EQ(size_text(nullptr), "included");

  Component req;
  req.id = "quellbrook-z1u4";
  req.name = "Quellbrook M1–M4";
  req.required = true;
  const json row = json::parse(R"({"download": 0, "recommended": true})");
  EXPECT_EQ(list_line(req, &row), "  quellbrook-z1u4        required     included           Quellbrook M1–M4\n");
  // The id column is 22 wide, so these 29 characters push the later columns 7 places right.
  Component opt;
  opt.id = "a-component-id-longer-than-22";
  opt.name = "Opt";
  EXPECT_EQ(list_line(opt, &row), "  a-component-id-longer-than-22 recommended  included           Opt\n");
  // The string "yes" is not the JSON value true, so the row reads as optional.
  const json big = json::parse(R"({"download": 1000000000, "recommended": "yes"})");
  EXPECT_EQ(list_line(opt, &big), "  a-component-id-longer-than-22 optional     1.0 GB download    Opt\n");
}

// The rules apply in order: required selects even against --without, --without beats --with,
// --with selects, and last the recommended flag gives the default. Only that last case asks a
// question, and an automatic run takes the default unasked.
TEST(Selection, EachKindOfComponentByRunMode) {
  Component req;
  req.id = "core";
  req.required = true;
  Component opt;
  opt.id = "extra";
  const Lines none, with_extra{"extra"}, with_core{"core"};
  struct Case {
    const char* what;
    const Component& c;
    bool recommended;
    bool automatic;
    Lines with, without;
    bool value, ask;
  } cases[] = {
      {"required", req, false, false, none, none, true, false},
      {"required, automatic", req, false, true, none, none, true, false},
      {"required in --without", req, false, false, none, with_core, true, false},
      {"optional in --without", opt, true, false, none, with_extra, false, false},
      {"optional in --with and --without", opt, true, false, with_extra, with_extra, false, false},
      {"optional in --without, automatic", opt, true, true, none, with_extra, false, false},
      {"optional in --with", opt, false, false, with_extra, none, true, false},
      {"optional in --with, automatic", opt, false, true, with_extra, none, true, false},
      {"recommended", opt, true, false, none, none, true, true},
      {"recommended, automatic", opt, true, true, none, none, true, false},
      {"not recommended", opt, false, false, none, none, false, true},
      {"not recommended, automatic", opt, false, true, none, none, false, false},
  };
  for (const auto& c : cases) {
    const SelectionStep s = selection_step(c.c, c.recommended, c.automatic, c.with, c.without);
    EXPECT_EQ(s.value, c.value) << c.what;
    EXPECT_EQ(s.ask, c.ask) << c.what;
  }
}

TEST(Selection, QuestionsAndAnswers) {
  Component c;
  c.name = "Model pack";
  c.tagline = "Llama 3.2 · 0.9 GB";
  EXPECT_EQ(question_text(c, "903 MB download", true), "  Model pack — Llama 3.2 · 0.9 GB (903 MB download)? [Y/n] ");
  EXPECT_EQ(question_text(c, "included", false), "  Model pack — Llama 3.2 · 0.9 GB (included)? [y/N] ");

  // Blank input and end of input take the default. Other text selects only as y or yes, so "maybe"
  // is a no even where the default is yes.
  struct Case {
    std::optional<std::string> line;
    bool default_yes, selects;
  } cases[] = {
      {"Y", false, true},  {"yes", false, true}, {" y ", false, true}, {"n", true, false},
      {"no", true, false}, {"maybe", true, false}, {"", true, true},  {"", false, false},
      {"  \t", true, true}, {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_selects(c.line, c.default_yes), c.selects) << (c.line ? "'" + *c.line + "'" : "end of input")
                                                               << " default " << c.default_yes;
}

TEST(ProgressTable, RowsBarsPercentsAndStatus) {
  const std::map<std::string, std::string> names{
      {"app", "Quellbrook"},
      {"long", "A component name of thirty ch"},  // 29 characters
      {"edge26", "Exactly twenty-six chars.."},
      {"edge27", "Exactly twenty-seven chars."},
      {"try", "Voice pack"},
  };
  const json snap = json::parse(R"({"comps": [
      {"id": "app", "phase": "done", "done": 0, "total": 0, "msg": "Installed"},
      {"id": "idle", "phase": "idle"},
      {"id": "skip", "phase": "skipped", "msg": "Not selected"},
      {"id": "long", "phase": "fetching", "done": 50, "total": 100, "rate": 2500000, "eta": 65},
      {"id": "edge26", "phase": "fetching", "done": 1, "total": 3, "rate": null, "eta": null},
      {"id": "try", "phase": "fetching", "done": 66, "total": 100, "rate": 0, "eta": null,
       "retry": {"in": 12, "next": 3, "of": 6, "why": "HTTP 404"}},
      {"id": "edge27", "phase": "queued", "done": 0, "total": 0, "msg": "Queued"},
      {"id": "nameless", "phase": "installing", "done": 5, "total": 4},
      {"id": "app", "phase": "error", "done": 1.5, "total": 8, "msg": 3}
  ]})");
  // Draws the expected bar of 22 cells. The number of full cells is rounded: 66 of 100 is 14.52,
  // so 15, and 1 of 3 is 7.33, so 7.
  auto bar = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += "█";
    for (int i = n; i < 22; ++i) b += "░";
    return b;
  };
  // Nine entries make seven rows, as idle and skipped ones are left out. A name of 26 characters
  // stays whole; one of 27 is cut to 25 plus an ellipsis. At 5 of 4 the bar stops at 22 cells
  // while the percent reads 125. The fractional 1.5 counts as 0, and a missing or non-string msg
  // gives way to the phase's name.
  EXPECT_EQ(table_lines(snap, names),
            (Lines{
                "  Quellbrook" + std::string(16, ' ') + " " + bar(22) + "  100%  Installed",
                "  A component name of thirt… " + bar(11) + "   50%     2.5 MB/s  1:05",
                "  Exactly twenty-six chars.. " + bar(7) + "   33%     0.0 MB/s  ",
                "  Voice pack" + std::string(16, ' ') + " " + bar(15) + "   66%  HTTP 404 — try 3 of 6 in 12s",
                "  Exactly twenty-seven char… " + bar(0) + "    0%  Queued",
                "  " + std::string(26, ' ') + " " + bar(22) + "  125%  installing",
                "  Quellbrook" + std::string(16, ' ') + " " + bar(0) + "    0%  error",
            }));
  EXPECT_TRUE(table_lines(json::object(), names).empty());
}

// Seconds are rounded before they are split: 59.5 becomes 60 and so 1:00, where splitting first
// would show 0:60. Negative times read as 0:00.
TEST(ProgressTable, TimesLeftCarryIntoMinutesAndHours) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},     {65, "1:05"},       {59.5, "1:00"},       {119.6, "2:00"},
               {3599.4, "59:59"}, {3599.6, "1:00:00"}, {3725, "1:02:05"}, {-3, "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

TEST(Summary, ElapsedTimeInMinutesAndSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(summary_text(true, std::chrono::seconds(125)), "  Ready in 2m 05s.\n");
  EXPECT_EQ(summary_text(false, std::chrono::seconds(125)),
            "  Finished with errors after 2m 05s — rerun to resume; finished parts are kept.\n");
  // 119600 ms rounds to 120 s before the split, hence not 1m 60s.
  EXPECT_EQ(summary_text(true, milliseconds(119600)), "  Ready in 2m 00s.\n");
  EXPECT_EQ(summary_text(true, milliseconds(400)), "  Ready in 0m 00s.\n");
}

TEST(HeadlessSink, LogLinesMarksAndTheAllDoneOutcome) {
  HeadlessSink sink;
  sink.emit(LogEvent{"error", "app", "failed", 1});
  sink.emit(LogEvent{"warn", std::nullopt, "careful", 2});
  sink.emit(LogEvent{"ok", "keys", "saved", 3});
  sink.emit(LogEvent{"info", std::nullopt, "", 4});
  sink.emit(TickEvent{Snapshot{}});
  sink.emit(PhaseEvent{"app", Phase::done, "ignored", 5});
  sink.emit(MissionQueued{"job-1", "queued", nullptr, "quiet", 6});
  sink.emit(InstallMilestone{"core-ready", true, {}, 7});
  // The core-ready milestone leaves the outcome unset. An empty optional means the run has not
  // ended, which differs from false.
  EXPECT_EQ(sink.all_done(), std::nullopt);
  EXPECT_EQ(sink.take_lines(), (Lines{"  ✗ [app] failed", "  ! careful", "  ✓ [keys] saved", "  · "}));
  // Taking the lines empties the sink, so a second call returns none.
  EXPECT_EQ(sink.take_lines(), Lines{});

  // False means the run ended with failures; a later all-done replaces it.
  sink.emit(InstallMilestone{"all-done", false, {"app"}, 8});
  EXPECT_EQ(sink.all_done(), false);
  sink.emit(InstallMilestone{"all-done", true, {}, 9});
  EXPECT_EQ(sink.all_done(), true);
}

}  // namespace
}  // namespace installer
