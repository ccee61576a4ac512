/*
 * Exercises CKeyValueFile on real files in a temporary folder: text is written, loaded into a map,
 * changed through Set and compared with what is then on disk. Set does two jobs, storing the value
 * in the map and rewriting the file named by the last Load, so Load has to come first for anything
 * to reach the disk. The rewrite goes through a sibling file ending in ".tmp", which must be gone
 * after a successful save. Set's return value tells only whether the pair was accepted; a failed
 * write shows in GetLastError.
 */
#include "engine/base/CKeyValueFile.h"
#include "engine/tests/NonFiles.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

TEST(CKeyValueFile, LoadSplitsAtFirstEqualsAndTrimsNothing) {
    TempDir dir;
    std::string name = dir.File("a.cfg");
    WriteFile(name,
              "file=C:\\a=b.kel\n"
              "videoinputpin\n"
              " spaced = value \n"
              "==lead=x\n"
              "empty=\n"
              "\n"
              "# comment line\n"
              "dup=1\n"
              "dup=2\r\n"
              "last=no newline");
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    EXPECT_EQ(kv.GetFileName(), name);
    // Ten lines give eight entries: the blank line adds none, and the two "dup" lines share one,
    // where the later value wins without its "\r". For "==lead=x" the leading "=" signs are
    // skipped before the split, which leaves key "lead" and value "x".
    const std::map<std::string, std::string> expected = {
        {"file", "C:\\a=b.kel"}, {"videoinputpin", ""}, {" spaced ", " value "}, {"lead", "x"}, {"empty", ""},
        {"# comment line", ""},  {"dup", "2"},          {"last", "no newline"},
    };
    EXPECT_EQ(kv.GetValues(), expected);
}

TEST(CKeyValueFile, LoadOfMissingFileFails) {
    TempDir dir;
    CKeyValueFile kv;
    std::string good = dir.File("good.cfg");
    WriteFile(good, "a=1\n");
    // A successful load comes first so that the empty map below proves that a failed Load drops
    // the old entries.
    ASSERT_EQ(kv.Load(good), 0);
    std::string name = dir.File("missing.cfg");
    EXPECT_EQ(kv.Load(name), E_FAIL);
    EXPECT_TRUE(kv.GetValues().empty());
    EXPECT_EQ(kv.GetLastError(), "Failed to open file: " + name);
    // The name changes even though the load failed, so a later Set refers to the missing file and
    // not to good.cfg.
    EXPECT_EQ(kv.GetFileName(), name);
}

TEST(CKeyValueFile, GetAndIndexEnterMissingKeys) {
    CKeyValueFile kv;
    // Looking up an unknown key inserts it with an empty value, so a plain Get changes what
    // GetValues returns.
    EXPECT_EQ(kv.Get("nokey"), "");
    EXPECT_EQ(kv.GetValues().count("nokey"), 1u);
    kv["other"] = "v";
    EXPECT_EQ(kv.Get("other"), "v");
}

TEST(CKeyValueFile, SetKeepsCommentsBlankLinesAndOrder) {
    TempDir dir;
    std::string name = dir.File("sources.cfg");
    WriteFile(name, "selecteddevice=cap\n# which source\n\nfile=x.kel\n");
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    EXPECT_TRUE(kv.Set("selecteddevice", "file"));
    EXPECT_EQ(ReadFile(name), "selecteddevice=file\n# which source\n\nfile=x.kel\n");
    EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));

    // A second object sees the saved value.
    CKeyValueFile again;
    ASSERT_EQ(again.Load(name), 0);
    EXPECT_EQ(again.Get("selecteddevice"), "file");
    EXPECT_EQ(again.Get("file"), "x.kel");
}

// Each case loads "before", makes one Set and compares the whole file with "after". In the case
// with " k = v ", the key " k " with its blanks is not "k", so only the last line changes to
// "k=new".
TEST(CKeyValueFile, SaveRewritesOnlyChangedAndBareKeys) {
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        // A key the file does not hold changes the map only.
        {"a=1\n#c\n\nb=2\n", "zzz", "9", "a=1\n#c\n\nb=2\n"},
        // Bare key lines are written back with "=" and the stored value.
        {"videoinputpin\nx=1\n", "x", "1", "videoinputpin=\nx=1\n"},
        {"videoinputpin\nx=1\n", "videoinputpin", "Composite", "videoinputpin=Composite\nx=1\n"},
        // Untouched keys keep their spelling, including blanks and further "=".
        {" k = v \nf=C:\\a=b.kel\nk=old\n", "k", "new", " k = v \nf=C:\\a=b.kel\nk=new\n"},
        // Comment lines stay as they are, also when they hold "=".
        {"# a=b\n# bare\nk=1\n", "k", "2", "# a=b\n# bare\nk=2\n"},
        // CRLF line ends stay; a missing last line end is added.
        {"k=1\r\n\r\nm=2", "k", "3", "k=3\r\n\r\nm=2\n"},
        // Every line of a repeated key takes the stored value.
        {"d=1\nd=2\n", "d", "5", "d=5\nd=5\n"},
        // Leading "=" of a line is skipped before the key.
        {"=k=1\n", "k", "2", "k=2\n"},
        // An empty value differs from a set one.
        {"k=\n", "k", "x", "k=x\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string name = dir.File("t.cfg");
        WriteFile(name, c.before);
        CKeyValueFile kv;
        ASSERT_EQ(kv.Load(name), 0);
        EXPECT_TRUE(kv.Set(c.key, c.value));
        EXPECT_EQ(ReadFile(name), c.after) << "before: " << c.before;
        // Setting a key that the file lacks, as "zzz" in the first case, is no error either.
        EXPECT_EQ(kv.GetLastError(), "");
    }
}

TEST(CKeyValueFile, RoundTripOfSeveralSets) {
    TempDir dir;
    std::string name = dir.File("sources.cfg");
    // The empty entries are written with "=" because a bare key line would gain one on the first
    // save, and the final comparison would fail.
    const std::string original =
        "# Orvante input selection\n"
        "selecteddevice=cap\n"
        "\n"
        "videocapturedevice=Cam A\n"
        "videoinputpin=\n"
        "audiocapturedevice=Mic\n"
        "audioinputpin=\n"
        "file=\n";
    WriteFile(name, original);
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    kv.Set("selecteddevice", "file");
    kv.Set("file", "/media/clip.kel");
    kv.Set("selecteddevice", "cap");
    kv.Set("file", "");
    // Four saves in a row bring back the same bytes only if none of them moves a line, drops the
    // comment or loses the "=" of an empty value.
    EXPECT_EQ(ReadFile(name), original);
}

TEST(CKeyValueFile, SetRefusesLineBreaksAndNul) {
    TempDir dir;
    std::string name = dir.File("t.cfg");
    WriteFile(name, "k=1\nother=2\n");
    // A line break inside a value would end its line early: "a\nother=evil" would put a second
    // "other" line into the file, and the next Load would take it as a separate entry. The
    // explicit lengths keep the NUL inside the strings, since a plain literal would end there.
    const std::pair<std::string, std::string> bad[] = {
        {"k", "a\nother=evil"},       {"k", "a\rb"}, {"k", std::string("a\0b", 3)}, {"k\n", "x"},
        {std::string("k\0", 2), "x"},
    };
    for (const auto& [key, value] : bad) {
        CKeyValueFile kv;
        ASSERT_EQ(kv.Load(name), 0);
        EXPECT_FALSE(kv.Set(key, value));
        EXPECT_NE(kv.GetLastError(), "");
        EXPECT_EQ(kv.Get("k"), "1");
        // A refused key must not enter the map, so the count is 1 only for "k", which came from
        // the file.
        EXPECT_EQ(kv.GetValues().count(key), key == "k" ? 1u : 0u);
        EXPECT_EQ(ReadFile(name), "k=1\nother=2\n");
    }
}

TEST(CKeyValueFile, LongLinesAreCopiedWholeAndKeepTheRestOfTheFile) {
    TempDir dir;
    std::string name = dir.File("t.cfg");
    std::string longLine = "long=" + std::string(1000, 'x') + "=tail";
    std::string content = "a=1\n" + longLine + "\n" + std::string(600, '#') + "\nb=2\n";
    WriteFile(name, content);
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    // A long line counts whole: a value cut at some length would be another value.
    EXPECT_EQ(kv.GetValues().size(), 4u);
    // The split is at the first "=", so the value is 1000 letters plus "=tail", 1005 characters in
    // all.
    EXPECT_EQ(kv.Get("long"), std::string(1000, 'x') + "=tail");
    EXPECT_EQ(kv.Get("b"), "2");
    kv.Set("b", "3");
    EXPECT_EQ(ReadFile(name), "a=1\n" + longLine + "\n" + std::string(600, '#') + "\nb=3\n");
}

TEST(CKeyValueFile, SaveWithoutFileChangesNothing) {
    TempDir dir;
    CKeyValueFile kv;
    std::string name = dir.File("gone.cfg");
    EXPECT_EQ(kv.Load(name), E_FAIL);
    // The value is accepted into the map although the load failed, but saving does not create the
    // file that was missing.
    EXPECT_TRUE(kv.Set("k", "v"));
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
    EXPECT_EQ(kv.Get("k"), "v");
}

TEST(CKeyValueFile, OldFileStaysWhenTheTemporaryCannotBeCreated) {
    TempDir dir;
    std::string name = dir.File("t.cfg");
    WriteFile(name, "k=1\n");
    // A directory in the place of the temporary file makes its creation fail, also for root.
    std::filesystem::create_directory(name + ".tmp");
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    kv.Set("k", "2");
    EXPECT_EQ(ReadFile(name), "k=1\n");
    // The error text is what reveals the failed save. The map already holds "2" while the file
    // still holds "1", so the two differ from here on.
    EXPECT_NE(kv.GetLastError(), "");
    EXPECT_EQ(kv.Get("k"), "2");
}

TEST(CKeyValueFile, SaveKeepsPermissions) {
    TempDir dir;
    std::string name = dir.File("t.cfg");
    WriteFile(name, "k=1\n");
    // A newly created file takes its mode from the umask, commonly 0644, so 0640 survives only if
    // the save carries the old mode over to the replacement.
    chmod(name.c_str(), 0640);
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    kv.Set("k", "2");
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // The mask removes the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CKeyValueFile, NoRegularFileIsRefusedWithItsReason) {
    TempDir dir;
    for (const NonFile& n : NonFiles(dir, CKeyValueFile::kMaxFileBytes)) {
        CKeyValueFile kv;
        EXPECT_EQ(kv.Load(n.path), E_FAIL) << n.what;
        EXPECT_TRUE(kv.GetValues().empty()) << n.what;
        // The message ends with the reason for the refusal, unlike the one for a missing file,
        // which stops after the path.
        EXPECT_EQ(kv.GetLastError(), "Failed to open file: " + n.path + ": " + n.because) << n.what;
    }
}

TEST(CKeyValueFile, SaveNeverWaitsOnWhatReplacedTheFile) {
    TempDir dir;
    const std::string name = dir.File("s.cfg");
    WriteFile(name, "k=1\n");
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    // The file becomes a FIFO between load and save: the save stops, the FIFO stays.
    std::filesystem::remove(name);
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // Opening a FIFO that has no partner blocks, so a save that opened it without checking its
    // type could hang here. Set still returns true because the map took the value.
    EXPECT_TRUE(kv.Set("k", "2"));
    EXPECT_EQ(kv.GetLastError(), name + ": a FIFO, not a regular file");
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
}

TEST(CKeyValueFile, LongPathIsReadAndRewrittenWhole) {
    TempDir dir;
    const std::string name = dir.File("sources.cfg");
    // The path has 1 + 700 + 9 = 710 characters, so a fixed line buffer of 512 bytes, for example,
    // would cut it on reading or on rewriting.
    const std::string path = "/" + std::string(700, 'p') + "/clip.mp4";
    WriteFile(name, "selecteddevice=file\nfile=" + path + "\nvideodevice=\n");
    CKeyValueFile kv;
    ASSERT_EQ(kv.Load(name), 0);
    EXPECT_EQ(kv.Get("file"), path);
    ASSERT_TRUE(kv.Set("file", path + "2"));
    EXPECT_EQ(ReadFile(name), "selecteddevice=file\nfile=" + path + "2\nvideodevice=\n");
}

}  // namespace
