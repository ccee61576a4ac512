/*
 * Starts the status component, mostly through the controller's commands, and reads back the two
 * XML files it writes in the home folder. The list holds one entry per running process, while the
 * status file, named after the process id, describes this process alone. A start adds or replaces
 * the process's own entry, an announced console port rewrites it, and monitor packets supply the
 * times in the status file. The component works on its own time, so the tests poll the files, and
 * they read under a lock so as not to see a half-written one.
 */
#include "engine/remote/CSnmpInterface.h"

#include "engine/core/CMediaPacket.h"
#include "engine/control/COrvanteMain.h"
#include "engine/core/MediaFormat.h"
#include "engine/tests/CGraphTestSupport.h"
#include "engine/tests/FakeController.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using graphtest::WaitFor;

namespace {

// One process from the list. Values stay text so that tests compare exactly what the file says; a
// missing element leaves its field empty.
struct Entry {
    std::string settings, pid, adminport, inittime;
};

// Reads a status file as outside monitoring would: under a read lock of the range the writer
// locks, so that a file being rewritten is never seen half written.
std::string ReadLocked(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file reads as empty text, the same as a file without content, so callers can poll
    // before the first write.
    if (fd < 0) return "";
    // Zeroed because open-file-description locks require l_pid to be 0; l_start is 0 too, so the
    // range begins at the first byte.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = CSnmpInterface::kLockLength;
    // This kind of lock belongs to the open file, not to the process. The component runs in the
    // same process as the test, and ordinary fcntl locks would not hold one off from the other.
    // The call waits until a writer has let go.
    fcntl(fd, F_OFD_SETLKW, &fl);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);  // releases the lock
    return text;
}

// Reads the process list with libxml2's strict parser: a malformed file fails the test.
std::vector<Entry> Entries(const std::string& path) {
    std::vector<Entry> out;
    std::string text = ReadLocked(path);
    if (text.empty()) return out;  // not written yet
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "list", nullptr, XML_PARSE_NONET);
    // EXPECT with a return, because the ASSERT macros work only in functions that return void.
    EXPECT_NE(doc, nullptr) << text;
    if (!doc) return out;
    xmlNode* root = xmlDocGetRootElement(doc);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "processlist");
    for (xmlNode* zel = root->children; zel; zel = zel->next) {
        // Indentation appears as text nodes between the elements and is skipped. An element counts
        // as an entry whatever its name.
        if (zel->type != XML_ELEMENT_NODE) continue;
        Entry e;
        std::vector<std::string> names;
        for (xmlNode* c = zel->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            xmlChar* v = xmlNodeGetContent(c);
            std::string value = v ? reinterpret_cast<char*>(v) : "";
            // libxml2 allocated the text, so it goes back through xmlFree, after value has taken
            // its copy.
            xmlFree(v);
            std::string name = reinterpret_cast<const char*>(c->name);
            names.push_back(name);
            if (name == "settings") e.settings = value;
            if (name == "pid") e.pid = value;
            if (name == "adminport") e.adminport = value;
            if (name == "inittime") e.inittime = value;
        }
        // Compares the full list of names, so an extra, missing or reordered field fails as well.
        EXPECT_EQ(names, (std::vector<std::string>{"settings", "pid", "adminport", "inittime"}));
        out.push_back(e);
    }
    xmlFreeDoc(doc);
    return out;
}

// A second opinion from the command line tool. Where xmllint is not installed it returns true and
// the check is skipped. The path is put between single quotes for the shell and must not contain
// one.
bool XmllintAccepts(const std::string& path) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return true;
    return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// Entry of some other process, with port 7 and time 1 as marks that show later whether it was kept
// as it was. It is written on one line without whitespace.
std::string Other(const std::string& settings, int pid) {
    return "<zel><settings>" + settings + "</settings><pid>" + std::to_string(pid) +
           "</pid><adminport>7</adminport><inittime>1</inittime></zel>";
}

class StatusTest : public ::testing::Test {
protected:
    // A start script with just an empty line, so the start itself runs no command.
    void SetUp() override { home.Write("scripts/autostart.orv", "\n"); }
    void TearDown() override { main.reset(); }
    void Start() { main = std::make_unique<COrvanteMain>(home.Folder(), &listener); }
    std::string ListPath() { return home.Folder() + "snmp_global.txt"; }
    // The component runs inside the test program, so its file carries the test's own process id.
    std::string StatusPath() { return home.Folder() + "snmp_local_" + std::to_string(getpid()) + ".txt"; }

    graphtest::ShortSleepClock clock;
    graphtest::TempDir home;
    graphtest::Recorder listener;
    std::unique_ptr<COrvanteMain> main;
};

}  // namespace

TEST_F(StatusTest, FirstStartCreatesTheListWithOneEntry) {
    Start();
    main->PostText("startsnmp");
    ASSERT_TRUE(WaitFor([&] { return Entries(ListPath()).size() == 1; }));
    Entry e = Entries(ListPath())[0];
    EXPECT_EQ(e.settings, StatusPath());
    EXPECT_EQ(e.pid, std::to_string(getpid()));
    // No console has announced a port yet, and the entry says 0 until one does.
    EXPECT_EQ(e.adminport, "0");
    ASSERT_GE(e.inittime.size(), 6u);
    EXPECT_EQ(e.inittime.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(XmllintAccepts(ListPath()));

    main->PostText("startsnmp");
    // A port announced and a third start behind the second: once the entry shows that port, the
    // second start has been handled too.
    main->PostText("printf opening listen port: 4242");
    main->PostText("startsnmp");
    ASSERT_TRUE(WaitFor([&] {
        auto entries = Entries(ListPath());
        return !entries.empty() && entries.back().adminport == "4242";
    }));
    // Three starts in one process still make one entry: a further start replaces the entry with
    // this process's id.
    EXPECT_EQ(Entries(ListPath()).size(), 1u);
}

TEST_F(StatusTest, OtherRunningProcessesKeepTheirEntriesInOrder) {
    // pid 1 and our parent run; a pid that does not exist is an ended process.
    int gone = 4000000;
    while (kill(gone, 0) == 0 || errno != ESRCH) ++gone;
    // Three entries: two for running processes with the ended one between them. An unprivileged
    // test may not signal pid 1, yet that entry has to stay as well.
    home.Write("snmp_global.txt", "<?xml version=\"1.0\"?>\n<processlist>" + Other("/a/snmp_local_1.txt", 1) +
                                      Other("/b/x.txt", gone) + Other("/c/y.txt", getppid()) + "</processlist>\n");
    Start();
    main->PostText("startsnmp");
    ASSERT_TRUE(WaitFor([&] {
        auto e = Entries(ListPath());
        return !e.empty() && e.back().settings == StatusPath();
    })) << ReadLocked(ListPath());
    std::vector<Entry> e = Entries(ListPath());
    // The ended process's entry is dropped, the other two keep their order, and this process comes
    // last: 3 - 1 + 1 = 3.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].settings, "/a/snmp_local_1.txt");
    EXPECT_EQ(e[0].adminport, "7");
    EXPECT_EQ(e[1].settings, "/c/y.txt");
    EXPECT_EQ(e[2].settings, StatusPath());
}

// Each entry takes at least 124 characters, so 400 of them make about 50,000 bytes, far beyond
// 16384. The result must be the 400 old entries and the new one, 401 in all.
TEST_F(StatusTest, ListLargerThanTheLockedRangeLosesNothing) {
    std::string big = "<?xml version=\"1.0\"?>\n<processlist>";
    for (int i = 0; i < 400; ++i) big += Other("/far/away/status-file-number-" + std::to_string(i) + ".txt", 1);
    big += "</processlist>\n";
    ASSERT_GT(big.size(), 16384u);
    home.Write("snmp_global.txt", big);
    Start();
    main->PostText("startsnmp");
    ASSERT_TRUE(WaitFor([&] {
        auto e = Entries(ListPath());
        return e.size() == 401 && e.back().settings == StatusPath();
    }));
}

TEST_F(StatusTest, StatusDescriptionCarriesTheMonitorTimes) {
    Start();
    main->PostText("startsnmp");
    // The file's first appearance shows that the component is at work, so the packets below are
    // posted to a controller that already has it.
    ASSERT_TRUE(WaitFor([&] { return ReadLocked(StatusPath()).find("zeldescription") != std::string::npos; }));
    // The controller hands monitoring to its listeners; the component takes the times from it.
    main->Post(MSG_MONITOR, new CMediaPacket(nullptr, 12.5, MEDIA_FORMAT_YUV420P, 0.0, 1, 176, 144, 0), true,
               ROUTE_LOCAL);
    main->Post(MSG_MONITOR, new CMediaPacket(nullptr, 3.25, MEDIA_FORMAT_PCM_STEREO_48000, 0.0, 1, 0, 0, 0), true,
               ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return ReadLocked(StatusPath()).find("<vtime>12.500000</vtime>") != std::string::npos; }))
        << ReadLocked(StatusPath());
    std::string text = ReadLocked(StatusPath());
    EXPECT_NE(text.find("<atime>3.250000</atime>"), std::string::npos);
    EXPECT_NE(text.find("<targetbitrate>25.000000</targetbitrate>"), std::string::npos);
    EXPECT_NE(text.find("<captureconnection>off</captureconnection>"), std::string::npos);
    EXPECT_NE(text.find("<snr>0.000000</snr>"), std::string::npos);
    const char* order[] = {"lastupdate",    "channelname", "snr",          "bitrate",
                           "targetbitrate", "vtime",       "atime",        "capturestatus",
                           "capturesource", "relaystatus", "relayaddress", "captureconnection"};
    size_t at = 0;
    for (const char* name : order) {
        // Each search begins where the last name was found, so the names must occur in this order.
        // The leading "<" keeps "bitrate" from matching inside "targetbitrate".
        size_t p = text.find(std::string("<") + name, at);
        ASSERT_NE(p, std::string::npos) << name;
        at = p;
    }
    EXPECT_TRUE(XmllintAccepts(StatusPath()));
}

// The files go to the home folder of whatever the component was given at creation, the ticks
// write the description for it, and the component leaves it when it ends.
TEST_F(StatusTest, FilesGoToTheHomeOfTheControllerItWasGiven) {
    FakeController controller(home.Folder());
    auto* component = new CSnmpInterface(&controller);
    // The component deletes itself after the shutdown, so its address is taken now, as the base
    // class pointer the controller deals in. It is only compared later, not followed.
    const void* gone = static_cast<CMessageReceiverBase*>(component);
    component->PostText("start");
    ASSERT_TRUE(WaitFor([&] { return Entries(ListPath()).size() == 1; }));
    EXPECT_EQ(Entries(ListPath())[0].settings, StatusPath());
    ASSERT_TRUE(WaitFor([&] { return ReadLocked(StatusPath()).find("<zeldescription>") != std::string::npos; }))
        << ReadLocked(StatusPath());
    component->Post(MSG_SHUTDOWN, nullptr, true, ROUTE_LOCAL);
    // The controller is a local object, so the test must not return before the component has left
    // it.
    ASSERT_TRUE(WaitFor([&] { return controller.Removed().size() == 1; }));
    EXPECT_EQ(controller.Removed()[0], gone);
}

// Covers both ways the announcement can arrive, as a text command and as a MSG_PRINTF, on a
// component that has a folder but no controller.
TEST_F(StatusTest, AdminPortComesFromTheConsoleAnnouncement) {
    CSnmpInterface component(nullptr, home.Folder());
    component.PostText("printf opening listen port: 4000");
    char* line = new char[40];
    std::snprintf(line, 40, "opening listen port: 4100\r\n");
    // Seen on its own first; otherwise 4100 below would not show that both forms work.
    ASSERT_TRUE(WaitFor([&] { return component.GetAdminPort() == 4000; }));
    // The array belongs to the message from here on. Its text ends in "\r\n", which must not
    // disturb the number.
    component.Post(MSG_PRINTF, line, true, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return component.GetAdminPort() == 4100; }));
    component.PostText("start");
    ASSERT_TRUE(WaitFor([&] { return Entries(ListPath()).size() == 1 && Entries(ListPath())[0].adminport == "4100"; }));
    // Without a controller the ticks write no status description.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadLocked(StatusPath()), "");
}

namespace {
// The ports consoles opened with "opentelnet 0" listen on, from the listener's printed lines, in order.
std::vector<int> AnnouncedPorts(graphtest::Recorder& listener) {
    std::vector<int> ports;
    // The prefix is 27 characters long, so the number begins at offset 27; atoi stops at whatever
    // follows the digits.
    for (const std::string& line : listener.Printed())
        if (line.rfind("console: listening on port ", 0) == 0) ports.push_back(std::atoi(line.c_str() + 27));
    return ports;
}
int AnnouncedPort(graphtest::Recorder& listener) {
    std::vector<int> ports = AnnouncedPorts(listener);
    // The last one announced, or 0 if there is none, which a listening port cannot be.
    return ports.empty() ? 0 : ports.back();
}
}  // namespace

TEST_F(StatusTest, ListNamesTheConsolePortWhicheverCommandComesFirst) {
    // The listener lives through both rounds and keeps its lines, so round 1 waits for one
    // announced port and round 2 for two.
    size_t round = 0;
    for (bool consoleFirst : {true, false}) {
        SCOPED_TRACE(consoleFirst ? "opentelnet, then startsnmp" : "startsnmp, then opentelnet");
        ++round;
        // Removes the list left by the round before; in the first round there is nothing to
        // remove.
        std::remove(ListPath().c_str());
        Start();
        main->PostText(consoleFirst ? "opentelnet 0" : "startsnmp");
        // In this order the entry must be in the file before the console opens, so that the port
        // has to be added to an existing entry.
        if (!consoleFirst) {
            ASSERT_TRUE(WaitFor([&] { return Entries(ListPath()).size() == 1; }));
        }
        main->PostText(consoleFirst ? "startsnmp" : "opentelnet 0");
        ASSERT_TRUE(WaitFor([&] { return AnnouncedPorts(listener).size() == round; }));
        const std::string port = std::to_string(AnnouncedPort(listener));
        ASSERT_NE(port, "0");
        EXPECT_TRUE(WaitFor([&] {
            auto e = Entries(ListPath());
            return e.size() == 1 && e[0].adminport == port;
        })) << ReadLocked(ListPath());
        // Ends this controller before Start makes the next; assigning straight away would build
        // the new one while the old one still lived.
        main.reset();
    }
}

TEST_F(StatusTest, ReplacedEntryKeepsTheListIndented) {
    // The other entry starts with all its fields on one line, so the test shows that it too gets
    // laid out afresh.
    home.Write("snmp_global.txt",
               "<?xml version=\"1.0\"?>\n<processlist>\n  " + Other("/a/snmp_local_1.txt", 1) + "\n</processlist>\n");
    Start();
    main->PostText("startsnmp");
    ASSERT_TRUE(WaitFor([&] { return Entries(ListPath()).size() == 2; }));
    main->PostText("startsnmp");     // replaces this process's entry
    main->PostText("opentelnet 0");  // and the port rewrites it again
    ASSERT_TRUE(WaitFor([&] {
        auto e = Entries(ListPath());
        // Without the test for a positive port, an entry still saying 0 would match the 0 that
        // stands for "none announced".
        return AnnouncedPort(listener) > 0 && e.size() == 2 &&
               e[1].adminport == std::to_string(AnnouncedPort(listener));
    })) << ReadLocked(ListPath());
    // libxml2's layout for the whole list: each entry on its own lines, indented by two, its
    // fields by four, the other process's entry too.
    std::istringstream text(ReadLocked(ListPath()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    // Declaration, opening tag, two entries of six lines and closing tag: 1 + 1 + 12 + 1 = 15.
    ASSERT_EQ(lines.size(), 15u) << ReadLocked(ListPath());
    EXPECT_EQ(lines[1], "<processlist>");
    for (size_t at : {2u, 8u}) {
        EXPECT_EQ(lines[at], "  <zel>");
        EXPECT_EQ(lines[at + 1].rfind("    <settings>", 0), 0u) << lines[at + 1];
        EXPECT_EQ(lines[at + 2].rfind("    <pid>", 0), 0u) << lines[at + 2];
        EXPECT_EQ(lines[at + 3].rfind("    <adminport>", 0), 0u) << lines[at + 3];
        EXPECT_EQ(lines[at + 4].rfind("    <inittime>", 0), 0u) << lines[at + 4];
        EXPECT_EQ(lines[at + 5], "  </zel>");
    }
    EXPECT_EQ(lines[14], "</processlist>");
}
