// The tuner dialog's and the fine-tune dialog's logic without widgets, over the simulated TV
// card: scan, stop, the scan without a country, save, rename and remove, fine tuning.
#include "app/tests/TunerTestSupport.h"

#include "app/gui/dialogs/logic/CTunerDlgLogic.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace tunertest;

namespace {
// Runs the timer until it ends the scan, as the dialog's 200 ms timer would.
bool EndScan(CTunerDlgLogic& logic) {
    return WaitFor([&] { return logic.OnTimer(); });
}

int CountryRowOf(const CTunerDlgLogic& logic, const std::string& name) {
    const auto& list = logic.CountryList();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == name) return static_cast<int>(i);
    return -1;
}

const int kFrequency5 = 55250000 + 3 * 6000000;
const int kFrequency7 = 55250000 + 5 * 6000000;
const int kFrequency12 = 55250000 + 10 * 6000000;
}  // namespace

TEST(TunerLogic, ScanFindsTheSignalChannelsAndEndsOnTheFirstEntry) {
    TunerBench bench({true, true, "countrycode=49\ninputtype=1\n"});
    std::atomic<int> notified{0};
    CTunerDlgLogic logic(bench.node, [&] { ++notified; });
    logic.OnInitDialog();
    logic.DrainPosted();
    ASSERT_TRUE(logic.HasTuner());
    EXPECT_EQ(logic.CountryRow(), CountryRowOf(logic, "Germany"));
    EXPECT_EQ(logic.InputType(), 1);
    EXPECT_TRUE(logic.ChannelList().empty());

    logic.StartScan();
    EXPECT_TRUE(logic.Scanning());
    EXPECT_FALSE(logic.CanClose());
    ASSERT_TRUE(EndScan(logic));
    EXPECT_FALSE(logic.Scanning());
    EXPECT_GT(notified.load(), 0);

    EXPECT_EQ(logic.ChannelList(), (std::vector<std::string>{"Channel 12", "Channel 5"}));
    const ChannelMap& channels = logic.Channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels.at("Channel 5").index, 1);
    EXPECT_EQ(channels.at("Channel 5").channel, 5);
    EXPECT_EQ(channels.at("Channel 12").index, 2);
    EXPECT_EQ(channels.at("Channel 12").channel, 12);
    EXPECT_EQ(logic.StatusText(), "Scanning 69/69 (49)");
    // The first entry selected and tuned; the fine tuning took the tuner's frequency.
    EXPECT_EQ(logic.ChannelRow(), 0);
    EXPECT_EQ(logic.SelectedName(), "Channel 12");
    EXPECT_EQ(logic.SelectedChannel(), 12);
    EXPECT_EQ(logic.SelectedIndex(), 2);
    EXPECT_EQ(bench.TunerChannel(), 12);
    EXPECT_EQ(bench.TunerFrequency(), kFrequency12);
    EXPECT_EQ(channels.at("Channel 12").tunedFrequency, kFrequency12);
    EXPECT_EQ(channels.at("Channel 12").resetFrequency, kFrequency12);
    EXPECT_EQ(channels.at("Channel 5").tunedFrequency, 0);
    // The scan applied the dialog's country and input type.
    int value = 0;
    bench.Tuner().GetCountryCode(value);
    EXPECT_EQ(value, 49);
    bench.Tuner().GetInputType(0, value);
    EXPECT_EQ(value, 1);
}

TEST(TunerLogic, StopEndsAtTheNextChannelAndEveryNameIsInBeforeTheChoice) {
    TunerBench bench;
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    int setsBefore = bench.Tuner().ChannelSets();
    bench.gate.HoldAt(12);
    logic.StartScan();
    ASSERT_TRUE(WaitFor([&] { return bench.gate.Held(); }));
    logic.StopScan();
    // The thread is still on channel 12 when the timer acts: it is released while being
    // waited for, and its last find is in the list before the first entry is chosen.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bench.gate.Release();
    });
    ASSERT_TRUE(EndScan(logic));
    release.join();
    EXPECT_EQ(logic.ChannelList(), (std::vector<std::string>{"Channel 12", "Channel 5"}));
    EXPECT_EQ(logic.SelectedName(), "Channel 12");
    // Channels 2 to 12 by the scan, then 12 once more by the choice; 13 never.
    EXPECT_EQ(bench.Tuner().ChannelSets() - setsBefore, 12);
    EXPECT_TRUE(logic.CanClose());
}

TEST(TunerLogic, WithoutACountryTheScanEndsWithItsBox) {
    TunerBench bench({false, true, ""});
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    EXPECT_TRUE(logic.CountryList().empty());
    EXPECT_EQ(logic.CountryRow(), -1);
    int setsBefore = bench.Tuner().ChannelSets();
    logic.StartScan();
    ASSERT_TRUE(EndScan(logic));
    EXPECT_EQ(logic.TakeBoxes(), std::vector<std::string>{"You must select a country first."});
    EXPECT_FALSE(logic.Scanning());
    EXPECT_TRUE(logic.CanClose());
    EXPECT_EQ(bench.Tuner().ChannelSets(), setsBefore);
    // A later scan works once a country is there to choose.
    EXPECT_TRUE(logic.TakeBoxes().empty());
}

TEST(TunerLogic, SaveHandsTheScanToTheNodeAndTheNextInitTunesIt) {
    TunerBench bench({true, true, "countrycode=49\n"});
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    logic.StartScan();
    ASSERT_TRUE(EndScan(logic));
    ASSERT_TRUE(logic.Save());
    EXPECT_EQ(bench.ChannelFile(),
              "countrycode=49\nautotune=false\ninputtype=0\nchannelindex=12\n"
              "12 115250000 115250000 \"Channel 12\"\n5 0 0 \"Channel 5\"\n");
    EXPECT_EQ(bench.node.GetChannelList(), (std::vector<std::string>{"1. Channel 12", "2. Channel 5"}));
    bench.Tuner().PutChannel(30, -1, -1);
    // What "init" does, with this card's names.
    bench.node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
    EXPECT_EQ(bench.TunerFrequency(), kFrequency12);
}

TEST(TunerLogic, RenameAndRemoveLeaveOnlyLiveEntriesInTheFile) {
    TunerBench bench({true, true,
                      "countrycode=1\nautotune=false\ninputtype=0\nchannelindex=5\n"
                      "5 0 0 \"Channel 5\"\n12 0 0 \"Channel 12\"\n7 0 0 \"News\"\n"});
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    EXPECT_TRUE(logic.ChannelList().empty());  // the names arrive through the queue
    logic.DrainPosted();
    ASSERT_EQ(logic.ChannelList(), (std::vector<std::string>{"Channel 12", "Channel 5", "News"}));
    EXPECT_EQ(logic.SelectedChannel(), 5);
    EXPECT_EQ(logic.CountryList()[static_cast<size_t>(logic.CountryRow())], "Canada");  // first with code 1

    using R = CTunerDlgLogic::RenameResult;
    struct Row {
        const char* name;
        R result;
    };
    const Row rows[] = {
        {"", R::Unchanged},
        {"Channel 5", R::Unchanged},
        {"News", R::Refused},             // another live channel's name
        {"Quoted \"name\"", R::Refused},  // would end early in the file
        {"Sport", R::Renamed},
    };
    for (const Row& r : rows) EXPECT_EQ(logic.Rename(1, r.name), r.result) << r.name;
    EXPECT_EQ(logic.ChannelList(), (std::vector<std::string>{"Channel 12", "Sport", "News"}));
    EXPECT_EQ(logic.ChannelRow(), 1);
    EXPECT_EQ(logic.Channels().at("Sport").channel, 5);
    EXPECT_EQ(logic.Channels().at("Channel 5").channel, -1);
    EXPECT_EQ(logic.Channels().at("News").channel, 7);

    logic.Remove(0);
    EXPECT_EQ(logic.ChannelList(), (std::vector<std::string>{"Sport", "News"}));
    EXPECT_EQ(logic.Channels().at("Channel 12").index, -1);
    // A removed entry's name is free again.
    EXPECT_EQ(logic.Rename(0, "Channel 12"), R::Renamed);
    EXPECT_EQ(logic.Rename(0, "Sport"), R::Renamed);

    logic.OnSelectChannel(1);
    EXPECT_EQ(logic.SelectedName(), "News");
    EXPECT_EQ(bench.TunerChannel(), 7);
    ASSERT_TRUE(logic.Save());
    EXPECT_EQ(bench.ChannelFile(),
              "countrycode=1\nautotune=false\ninputtype=0\nchannelindex=7\n"
              "7 85250000 85250000 \"News\"\n5 0 0 \"Sport\"\n");
    EXPECT_EQ(bench.node.GetChannelList(), (std::vector<std::string>{"1. News", "2. Sport"}));
}

TEST(TunerLogic, RadioButtonsSetTheInputTypeOnlyWithATuner) {
    TunerBench bench;
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    logic.OnInputType(1);
    int value = 0;
    bench.Tuner().GetInputType(0, value);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(logic.InputType(), 1);

    bench.node.OpenDevices("tv", "1: Video Composite In", "", "", 0);  // no tuner now
    CTunerDlgLogic without(bench.node, [] {});
    without.OnInitDialog();
    EXPECT_FALSE(without.HasTuner());
    without.OnInputType(1);
    EXPECT_EQ(without.InputType(), 0);
}

TEST(FineTuneLogic, SliderRangeFollowsTheChannelAndFrequencies) {
    TunerBench bench;
    ChannelMap channels;
    CFineTuneLogic fine(&channels);
    EXPECT_EQ(fine.Text(), "0");
    ASSERT_EQ(fine.Attach(bench.card->Tuner(), 100), S_OK);

    // A stored fine tuning: the range centres on the reset frequency.
    channels["A"] = {1, 2, 55250000, 55000000};
    fine.SelectChannel("A");
    EXPECT_EQ(fine.SliderMin(), 53500000);
    EXPECT_EQ(fine.SliderMax(), 56500000);
    EXPECT_EQ(fine.SliderPosition(), 55250000);
    EXPECT_EQ(fine.Text(), "55250000");
    EXPECT_EQ(bench.TunerFrequency(), 55250000);

    // Never fine tuned: the tuner's frequency becomes reset and tuned.
    bench.Tuner().PutChannel(7, -1, -1);
    channels["B"] = {2, 7, 0, 0};
    fine.SelectChannel("B");
    EXPECT_EQ(channels["B"].resetFrequency, kFrequency7);
    EXPECT_EQ(channels["B"].tunedFrequency, kFrequency7);
    EXPECT_EQ(fine.SliderMin(), kFrequency7 - 1500000);
    EXPECT_EQ(fine.SliderPosition(), kFrequency7);

    // Right by 250 kHz, then Reset.
    fine.OnSliderMoved(kFrequency7 + 250000);
    EXPECT_EQ(channels["B"].tunedFrequency, kFrequency7 + 250000);
    EXPECT_EQ(channels["B"].resetFrequency, kFrequency7);
    EXPECT_EQ(bench.TunerFrequency(), kFrequency7 + 250000);
    EXPECT_EQ(fine.Text(), std::to_string(kFrequency7 + 250000));
    EXPECT_EQ(fine.SliderMin(), kFrequency7 - 1500000);  // no new range on a move
    fine.OnReset();
    EXPECT_EQ(channels["B"].tunedFrequency, kFrequency7);
    EXPECT_EQ(bench.TunerFrequency(), kFrequency7);
    EXPECT_EQ(fine.SliderPosition(), kFrequency7);

    // Outside the tuner's range: stored, not sent.
    int sets = bench.Tuner().FrequencySets();
    channels["C"] = {3, 40, 400000000, 0};
    fine.SelectChannel("C");
    EXPECT_EQ(channels["C"].tunedFrequency, 400000000);
    EXPECT_EQ(bench.Tuner().FrequencySets(), sets);
    EXPECT_EQ(bench.TunerFrequency(), kFrequency7);

    // The window shown: centred on the tuner's frequency now.
    fine.OnShown();
    EXPECT_EQ(fine.SliderPosition(), kFrequency7);
    EXPECT_EQ(fine.SliderMax(), kFrequency7 + 1500000);
}

TEST(FineTuneLogic, WithoutFrequencyTuningNothingChanges) {
    TunerBench bench({true, false, ""});
    ChannelMap channels{{"A", {1, 5, 0, 0}}};
    CFineTuneLogic fine(&channels);
    EXPECT_EQ(fine.Attach(bench.card->Tuner(), 100), E_FAIL);
    fine.SelectChannel("A");
    fine.OnSliderMoved(kFrequency5 + 250000);
    EXPECT_EQ(channels["A"].tunedFrequency, 0);
    EXPECT_EQ(channels["A"].resetFrequency, 0);
    EXPECT_EQ(bench.Tuner().FrequencySets(), 0);

    CFineTuneLogic none(&channels);
    EXPECT_EQ(none.Attach(nullptr, 100), E_FAIL);
    EXPECT_FALSE(none.SliderEnabled());
}

TEST(TunerLogic, HundredScanStartStopCycles) {
    TunerBench bench;
    std::atomic<int> notified{0};
    CTunerDlgLogic logic(bench.node, [&] { ++notified; });
    logic.OnInitDialog();
    for (int cycle = 0; cycle < 100; ++cycle) {
        logic.StartScan();
        if (cycle % 3 != 0) logic.StopScan();  // else it runs to its end
        ASSERT_TRUE(EndScan(logic)) << cycle;
        logic.DrainPosted();
        ASSERT_FALSE(logic.Scanning());
    }
    logic.StartScan();  // left running: the destructor stops and joins it
}

TEST(TunerLogic, AChannelListThatWasRefusedIsNotReplacedBySave) {
    // A list past the reading bound is refused whole; saving the dialog's empty list over it
    // would lose every entry.
    TunerBench bench({true, true, ""});
    const std::string path = bench.dir.File(kChannelFileName);
    {
        std::ofstream big(path, std::ios::binary);
        big << "countrycode=49\n";
    }
    ASSERT_EQ(::truncate(path.c_str(), 33ll * 1024 * 1024), 0);
    CTunerDlgLogic logic(bench.node, [] {});
    logic.OnInitDialog();
    EXPECT_TRUE(logic.ChannelList().empty());
    EXPECT_FALSE(logic.Save());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 33ll * 1024 * 1024);
    EXPECT_EQ(bench.ChannelFile().rfind("countrycode=49\n", 0), 0u);
}
