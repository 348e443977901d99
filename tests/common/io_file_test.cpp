/*
 * Tests the file class and the helpers that read or replace a whole file, using real files in a
 * temporary folder made for each test. The fixture writes the starting files through the C
 * library, the code under test acts on them, and results are read back from disk, from return
 * values or from captured log text. Cases that would alter the test process, such as giving up
 * root or mounting, run in a forked child that reports through its output and exit status. Calls
 * expected to end the process run as death tests.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/io_file.h"
#include "common/fifo_guard.h"
#include "common/forked_child.h"
#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;
using Common::FS::SeekOrigin;
using Common::FS::OverBound;
using Common::FS::ReadRegularFile;
using Common::FS::RegularFileRead;
using Common::FS::ReplaceWholeFile;
using Common::FS::FileReplacement;

class IOFileTest : public testing::Test {
protected:

    // Goes through the C library, so the starting state does not depend on the class under test.
    // The name may contain a subfolder, which must already exist.
    fs::path WriteFile(const std::string& name, const std::string& content) {
        const fs::path path = folder / name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        return path;
    }

    // Reads at most 65536 bytes, so a longer file would be compared by its beginning only.
    static std::string Contents(const fs::path& path) {
        IOFile file{path, FileAccessMode::Read};
        return file.ReadString(1 << 16);
    }

    ::Test::TempFolder temp{"quarn_io_file"};
    // Refers into the member above, which must therefore stay declared first.
    const fs::path& folder = temp.Path();
};

// Asking for the descriptor flags changes nothing and fails on a closed descriptor. Numbers are
// reused, so a file opened in between could make a closed one look open.
bool DescriptorOpen(std::intptr_t descriptor) {
    return fcntl(static_cast<int>(descriptor), F_GETFD) != -1;
}

TEST_F(IOFileTest, AccessModesOpenAsTheCLibraryWould) {
    // The content column shows where writing starts in a file holding "old": "XYd" overwrites from
    // the front without truncating, "oldXY" appends, and "XY" means the file was emptied or newly
    // made. Modes 1 to 3 need an existing file, and the values that name no mode fail with EINVAL.
    const struct {
        u32 mode;
        bool file_exists;
        int expected_errno;
        const char* content_after_write; // null: no write attempted
    } cases[] = {
        {1, true, 0, nullptr},     {1, false, ENOENT, nullptr}, {2, true, 0, "XYd"},
        {2, false, ENOENT, nullptr}, {3, true, 0, "XYd"},       {4, true, 0, "oldXY"},
        {4, false, 0, "XY"},       {5, true, 0, "oldXY"},       {8, true, 0, "XY"},
        {8, false, 0, "XY"},       {0, true, EINVAL, nullptr},  {6, true, EINVAL, nullptr},
        {7, true, EINVAL, nullptr}, {9, true, EINVAL, nullptr}, {16, true, EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path path = folder / ("mode" + std::to_string(c.mode));
        // Some modes appear twice, with and without an existing file, and share a name, so what
        // the earlier case left has to go.
        fs::remove(path);
        if (c.file_exists) {
            WriteFile(path.filename(), "old");
        }
        testing::internal::CaptureStderr();
        IOFile file;
        const int result = file.Open(path, static_cast<FileAccessMode>(c.mode));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected_errno) << c.mode;
        EXPECT_EQ(file.IsOpen(), c.expected_errno == 0) << c.mode;
        if (c.expected_errno != 0) {
            EXPECT_NE(log.find("<Error>"), std::string::npos) << c.mode;
            EXPECT_NE(log.find("Failed to open the file at path=" + path.string() +
                               ", error_message="),
                      std::string::npos)
                << log;
        } else {
            // A successful open must log nothing at all.
            EXPECT_EQ(log, "") << c.mode;
        }
        if (c.content_after_write != nullptr) {
            // The explicit length leaves out the literal's terminating zero.
            EXPECT_EQ(file.WriteSpan(std::span<const char>{"XY", 2}), 2u) << c.mode;
            // Closing first pushes buffered bytes to the file, so that reading it back sees them.
            file.Close();
            EXPECT_EQ(Contents(path), c.content_after_write) << c.mode;
        }
    }
}

TEST_F(IOFileTest, UnknownFileTypeFailsToOpen) {
    const fs::path path = WriteFile("a", "a");
    testing::internal::CaptureStderr();
    // The file type is cast from a number outside the accepted ones, and must be rejected although
    // the path and the mode are good.
    IOFile file{path, FileAccessMode::Read, static_cast<FileType>(2)};
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(log.find("error_message=Invalid argument"), std::string::npos) << log;
}

TEST_F(IOFileTest, ReadsCountWholeElementsOnly) {
    const fs::path path = WriteFile("ten", "0123456789");
    IOFile file{path.string(), FileAccessMode::Read};
    std::array<u32, 3> words{};
    // Ten bytes hold two whole four-byte words; the two bytes left over are not counted.
    EXPECT_EQ(file.ReadRaw<u32>(words.data(), words.size()), 2u);
    // The characters '0' to '3' are 0x30 to 0x33, and the first lands in the lowest byte on a
    // little-endian machine.
    EXPECT_EQ(words[0], 0x33323130u);

    IOFile four{WriteFile("four", "abcd"), FileAccessMode::Read};
    EXPECT_EQ(four.ReadString(10), "abcd");
    // Reading at the end of the file gives an empty string and is not treated as an error.
    EXPECT_EQ(four.ReadString(10), "");
}

// On a handle without a file, calls return a neutral value (zero, an empty string, false or -1)
// instead of stopping the program.
TEST_F(IOFileTest, ClosedHandleTouchesNothing) {
    IOFile file;
    const std::array<u8, 4> data{1, 2, 3, 4};
    EXPECT_EQ(file.WriteSpan(std::span<const u8>{data}), 0u);
    EXPECT_EQ(file.ReadString(4), "");
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.Seek(0));
    EXPECT_EQ(file.GetFileMapping(), -1);
}

TEST_F(IOFileTest, SizeSeekAndResize) {
    const fs::path path = folder / "data.bin";
    IOFile file{path, FileAccessMode::Create};
    const std::array<u32, 4> words{1, 2, 3, 4};
    EXPECT_EQ(file.WriteRaw<u32>(words.data(), words.size()), 4u);
    EXPECT_EQ(file.GetSize(), 16u);
    EXPECT_EQ(file.Tell(), 16);
    // Four back from the end of 16 bytes is 12, and two further on is 14.
    EXPECT_TRUE(file.Seek(-4, SeekOrigin::End));
    EXPECT_EQ(file.Tell(), 12);
    EXPECT_TRUE(file.Seek(2, SeekOrigin::CurrentPosition));
    EXPECT_EQ(file.Tell(), 14);
    // The size is first cut below the current position of 14 and then grown past the original 16,
    // so both directions are covered.
    EXPECT_TRUE(file.SetSize(6));
    EXPECT_EQ(file.GetSize(), 6u);
    EXPECT_TRUE(file.SetSize(32));
    EXPECT_EQ(file.GetSize(), 32u);
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Commit());
    // Asks the file system by path, which confirms the size independently of the handle.
    EXPECT_EQ(fs::file_size(path), 32u);
}

TEST_F(IOFileTest, FailuresAreLoggedWithThePathAndTheSystemMessage) {
    const fs::path path = folder / "gone.bin";
    IOFile file{path, FileAccessMode::Create};
    testing::internal::CaptureStderr();
    // A position before the start of the file is invalid, so the seek fails and logs the offset
    // and origin it was given.
    EXPECT_FALSE(file.Seek(-100, SeekOrigin::SetOrigin));
    // Unlinking removes the name but leaves the stream open. The size is looked up by path, so it
    // now fails and reads as 0, and a second unlink finds nothing to remove.
    file.Unlink();
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetSize(), 0u);
    file.Unlink();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string p = path.string();
    EXPECT_NE(log.find("Failed to seek the file at path=" + p +
                       ", offset=-100, origin=0, ec_message=Invalid argument\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to retrieve the file size of path=" + p +
                       ", ec_message=No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to unlink the file at path=" + p +
                       ", ec_message=No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(IOFileTest, MovedFromHandleClosesNothing) {
    const fs::path path = WriteFile("moved", "payload");
    IOFile target;
    std::intptr_t descriptor = -1;
    {
        IOFile source{path, FileAccessMode::Read};
        descriptor = source.GetFileMapping();
        // Moves twice, by construction into a temporary and by assignment into the target, so both
        // operations are exercised.
        target = IOFile{std::move(source)};
        EXPECT_FALSE(source.IsOpen());
        EXPECT_TRUE(source.GetPath().empty());
    }
    // The source has been destroyed by now; had it kept the descriptor, its destructor would have
    // closed the file under the target.
    EXPECT_TRUE(DescriptorOpen(descriptor));
    EXPECT_EQ(target.GetFileMapping(), descriptor);
    EXPECT_EQ(target.ReadString(16), "payload");
    target.Close();
    EXPECT_FALSE(DescriptorOpen(descriptor));
}

TEST_F(IOFileTest, MoveAssignmentClosesTheTargetsStreamWithTheSource) {
    IOFile target{WriteFile("old", "old"), FileAccessMode::Read};
    const std::intptr_t old_descriptor = target.GetFileMapping();
    {
        IOFile source{WriteFile("new", "new"), FileAccessMode::Read};
        const std::intptr_t new_descriptor = source.GetFileMapping();
        // The assignment exchanges the two streams, so the target's former file stays open inside
        // the source until the source is destroyed at the end of this block.
        target = std::move(source);
        EXPECT_EQ(target.GetFileMapping(), new_descriptor);
        EXPECT_EQ(source.GetFileMapping(), old_descriptor);
        EXPECT_TRUE(DescriptorOpen(old_descriptor));
    }
    EXPECT_FALSE(DescriptorOpen(old_descriptor));
    EXPECT_EQ(target.ReadString(8), "new");
}

// What a user or the environment names is read only when it is a regular
// file (a link to one included) within the bound: a FIFO without a writer,
// a device that never ends and a folder are refused at once, with the reason.
TEST_F(IOFileTest, ReadRegularFileReadsOnlyRegularFilesWithinTheBound) {
    WriteFile("plain", "abcde");
    fs::create_symlink(folder / "plain", folder / "link");
    fs::create_symlink("/dev/zero", folder / "zero");
    fs::create_directory(folder / "folder");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    using State = RegularFileRead::State;
    // The bound is inclusive: five bytes pass with a bound of 5, while 4 either refuses the file
    // or cuts it to "abcd". SIZE_MAX must work too, although one more than it wraps to 0. The
    // device and the FIFO are refused even where cutting is allowed, so the kind of file counts
    // before the bound.
    const struct {
        const char* name;
        std::size_t bound;
        OverBound over;
        State state;
        const char* bytes;
        const char* problem;
    } cases[] = {
        {"plain", 16, OverBound::Refuse, State::Read, "abcde", ""},
        {"link", 16, OverBound::Refuse, State::Read, "abcde", ""},
        {"plain", 5, OverBound::Refuse, State::Read, "abcde", ""},
        {"plain", SIZE_MAX, OverBound::Refuse, State::Read, "abcde", ""},
        {"plain", 4, OverBound::Refuse, State::Refused, "", "holds more than 4 bytes"},
        {"plain", 4, OverBound::Cut, State::Read, "abcd", ""},
        {"missing", 16, OverBound::Refuse, State::Missing, "", ""},
        {"folder", 16, OverBound::Refuse, State::Refused, "", "Is a directory"},
        {"zero", 1 << 20, OverBound::Cut, State::Refused, "", "is a device, not a regular file"},
        {"fifo", 16, OverBound::Cut, State::Refused, "", "is a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " bound " + std::to_string(c.bound));
        const fs::path path = folder / c.name;
        RegularFileRead read;
        // Opening a FIFO for reading can block until a writer appears. The guard turns such a hang
        // into a failed expectation after about five seconds.
        EXPECT_TRUE(::Test::EndsWithoutAWriter(path, [&] {
            read = ReadRegularFile(path, c.bound, c.over);
        }));
        EXPECT_EQ(read.state, c.state);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.problem, c.problem);
    }
}

// A replaced file keeps its permission bits (a private file stays private);
// a file nobody may write is left as it is; a new file gets the mode of any
// new file.
TEST_F(IOFileTest, ReplaceWholeFileKeepsTheModeAndLeavesReadOnlyFiles) {
    const std::string text = "new text\n";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(text.data()), text.size()};
    const struct {
        mode_t mode;
        FileReplacement::State state;
    } cases[] = {
        {0600, FileReplacement::State::Written}, {0640, FileReplacement::State::Written},
        {0604, FileReplacement::State::Written}, {0755, FileReplacement::State::Written},
        {0400, FileReplacement::State::ReadOnly}, {0444, FileReplacement::State::ReadOnly},
    };
    for (const auto& c : cases) {
        // The mode is printed in decimal here and in the file name, so 0600 shows up as 384.
        SCOPED_TRACE(std::to_string(c.mode));
        const fs::path path = WriteFile("kept" + std::to_string(c.mode), "old\n");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const FileReplacement replaced = ReplaceWholeFile(path, bytes);
        EXPECT_EQ(replaced.state, c.state);
        // A read-only file is an outcome of its own and not an error, so it comes without a
        // reason.
        EXPECT_EQ(replaced.problem, "");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(Contents(path), c.state == FileReplacement::State::Written ? text : "old\n");
    }

    // A new file asks for 0666, from which the mask 027 takes away group write and all access for
    // others, leaving 0640. The mask belongs to the whole process, so it is put back before any
    // check can leave the test.
    const mode_t mask = ::umask(027);
    const fs::path fresh = folder / "fresh";
    const FileReplacement made = ReplaceWholeFile(fresh, bytes);
    ::umask(mask);
    EXPECT_EQ(made.state, FileReplacement::State::Written);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(Contents(fresh), text);
}

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator has no defined order, so without sorting the comparisons would depend
    // on the file system. Subfolders are listed by name but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

// The new text goes to a free name beside the file: a folder left at the
// plain temporary name neither fails the replacement nor loses its content,
// and no temporary file stays behind. Through a link, the link stays and its
// target is replaced.
TEST_F(IOFileTest, ReplaceWholeFileTakesAFreeNameBesideTheFile) {
    const std::string text = "new text\n";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(text.data()), text.size()};
    const fs::path target = WriteFile("target.ini", "old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const fs::path link = folder / "link.ini";
    fs::create_symlink(target, link);
    // Occupies the plain temporary name with a folder that is not empty, so it can be neither
    // replaced by a file nor removed by a simple delete.
    fs::create_directory(target.string() + ".saving");
    WriteFile("target.ini.saving/inside", "kept\n");

    // The second round shows that the first left nothing in the way and that a file already
    // replaced can be replaced again.
    for (int round = 0; round < 2; ++round) {
        const FileReplacement replaced = ReplaceWholeFile(link, bytes);
        EXPECT_EQ(replaced.state, FileReplacement::State::Written) << replaced.problem;
        EXPECT_EQ(replaced.problem, "");
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Contents(target), text);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mode must be that of the link's target, set to 0600 above, and not one a new file would
    // get.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Contents(folder / "target.ini.saving" / "inside"), "kept\n");
    EXPECT_EQ(NamesIn(folder),
              (std::vector<std::string>{"link.ini", "target.ini", "target.ini.saving"}));
}

// A link to a file not made yet stays a link, as a link to an existing file
// does: the file is made where the link leads, through a relative target and
// a chain of links too. A loop of links is refused and left as it is.
TEST_F(IOFileTest, ReplaceWholeFileMakesTheFileALinkLeadsTo) {
    const std::string text = "new text\n";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(text.data()), text.size()};
    fs::create_directory(folder / "real");
    fs::create_symlink(folder / "real" / "absolute.ini", folder / "absolute.ini");
    // A relative target counts from the folder holding the link, not from the working directory,
    // so this leads to the "real" folder beside it.
    fs::create_symlink("real/relative.ini", folder / "relative.ini");
    fs::create_symlink("real/chained.ini", folder / "middle.ini");
    // Two steps: chain.ini leads to middle.ini, which leads to real/chained.ini. Replacing either
    // link with a file would break the chain.
    fs::create_symlink("middle.ini", folder / "chain.ini");
    // Leads to itself, so following it can never reach a file.
    fs::create_symlink("loop.ini", folder / "loop.ini");
    const struct {
        const char* link;
        const char* made;
    } cases[] = {
        {"absolute.ini", "real/absolute.ini"},
        {"relative.ini", "real/relative.ini"},
        {"chain.ini", "real/chained.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const FileReplacement replaced = ReplaceWholeFile(folder / c.link, bytes);
        EXPECT_EQ(replaced.state, FileReplacement::State::Written) << replaced.problem;
        EXPECT_TRUE(fs::is_symlink(folder / c.link));
        EXPECT_EQ(Contents(folder / c.made), text);
    }
    EXPECT_TRUE(fs::is_symlink(folder / "middle.ini"));

    const FileReplacement looped = ReplaceWholeFile(folder / "loop.ini", bytes);
    EXPECT_EQ(looped.state, FileReplacement::State::Failed);
    // The reason is the system's own text for ELOOP, so the comparison does not depend on the
    // wording of one C library.
    EXPECT_EQ(looped.problem, std::strerror(ELOOP));
    EXPECT_TRUE(fs::is_symlink(folder / "loop.ini"));
}

// What a replacement did, as a forked child prints it.
std::string Described(const FileReplacement& replaced) {
    return std::to_string(static_cast<int>(replaced.state)) + " " + replaced.problem;
}

// A file that may be written in a folder that takes no new file from this
// process (its permission bits apply: root runs this as an unprivileged
// user) cannot be replaced: it is written in place, cut to the new length,
// and keeps its mode. A file that is not there yet cannot be made there.
TEST_F(IOFileTest, ReplaceWholeFileWritesInPlaceInAFolderThatTakesNoNewFile) {
    const std::string text = "new text\n";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(text.data()), text.size()};
    const fs::path locked = folder / "locked";
    fs::create_directory(locked);
    const fs::path file = WriteFile("locked/kept.ini", "the old text, longer than the new\n");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // The folder is locked after its file has been made. Mode 0555 allows entering and listing it
    // but not adding, renaming or removing names.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const ::Test::ForkedChild child = ::Test::RunForked([&] {
        // Privileges go first, since root would pass the access check regardless of permission
        // bits. The check also fails when the user cannot get through a parent folder, and the
        // test is then skipped.
        if (!::Test::BecomeUnprivileged() || ::access(file.c_str(), W_OK) != 0) {
            return ::Test::kChildCannotRun;
        }
        std::printf("%s\n", Described(ReplaceWholeFile(file, bytes)).c_str());
        std::printf("%s\n", Described(ReplaceWholeFile(locked / "fresh.ini", bytes)).c_str());
        return 0;
    });
    // Restored before any check can leave the test, because an ordinary user could not empty a
    // locked folder during cleanup.
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    if (child.status == ::Test::kChildCannotRun) {
        GTEST_SKIP() << "no unprivileged user can write the test's file";
    }
    ASSERT_EQ(child.status, 0) << child.out;
    // The first line reports success in place together with the reason replacing was impossible;
    // the second is the missing file, for which there is nothing to write into.
    EXPECT_EQ(child.out,
              Described({FileReplacement::State::WrittenInPlace, std::strerror(EACCES)}) + "\n" +
                  Described({FileReplacement::State::Failed, std::strerror(EACCES)}) + "\n");
    // The old text is 34 bytes and the new one 9, so a write that did not shorten the file would
    // leave the old tail behind.
    EXPECT_EQ(Contents(file), text);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(NamesIn(locked), std::vector<std::string>{"kept.ini"});
}

// A file that is a mount of its own (as a container's bind mount of one file
// is) cannot be replaced, the system refuses to move a file over it: it is
// written in place, which writes the mounted file, and the temporary file
// goes again. The mount is made in a mount namespace of a forked child.
TEST_F(IOFileTest, ReplaceWholeFileWritesInPlaceAFileThatIsAMount) {
    const std::string text = "new text\n";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(text.data()), text.size()};
    const fs::path mounted = WriteFile("mounted.ini", "under the mount\n");
    const fs::path source = WriteFile("source.ini", "the old text, longer than the new\n");
    const ::Test::ForkedChild child = ::Test::RunForked([&] {
        // The bind mount lays source.ini over mounted.ini for this child alone. Its namespace has
        // to be separate first, or the mount would appear in the rest of the system.
        if (!::Test::OwnMountNamespace() ||
            ::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return ::Test::kChildCannotRun;
        }
        std::printf("%s\n", Described(ReplaceWholeFile(mounted, bytes)).c_str());
        return 0;
    });
    if (child.status == ::Test::kChildCannotRun) {
        GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(child.status, 0) << child.out;
    // EBUSY is the system's answer to renaming a file over a mount point.
    EXPECT_EQ(child.out,
              Described({FileReplacement::State::WrittenInPlace, std::strerror(EBUSY)}) + "\n");
    // Writing through the mount changed the file that was mounted. The mount ended with the child,
    // so the parent sees the covered file again, untouched.
    EXPECT_EQ(Contents(source), text);
    EXPECT_EQ(Contents(mounted), "under the mount\n");
    EXPECT_EQ(NamesIn(folder), (std::vector<std::string>{"mounted.ini", "source.ini"}));
}

using IOFileDeathTest = IOFileTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, since forking is more
// reliable before other tests have started threads.
TEST_F(IOFileDeathTest, StreamErrorsInReadsAndWritesStop) {
    // This mode opens the stream for writing only, which is why the read fails with a bad
    // descriptor.
    IOFile write_only{folder / "w", FileAccessMode::Create};
    char buffer[4];
    // The statement runs in a child process that must exit with code 23 and print the message, so
    // the test itself goes on afterwards.
    EXPECT_EXIT(write_only.ReadRaw<char>(buffer, 4), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to read file, error = Bad file descriptor");

    // The device /dev/full opens normally but answers each write with "no space left". The error
    // has to surface within the write call, since the child runs nothing else.
    IOFile full{fs::path{"/dev/full"}, FileAccessMode::Create};
    ASSERT_TRUE(full.IsOpen());
    EXPECT_EXIT(full.WriteRaw<char>("abc", 3), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to write to file, error = No space left on device");
}

TEST_F(IOFileDeathTest, ImpossibleSeekOriginStops) {
    IOFile file{WriteFile("s", "s"), FileAccessMode::Read};
    // The cast makes an origin that matches none of the known ones; it must stop the program
    // rather than pass as a failed seek.
    EXPECT_EXIT(file.Seek(0, static_cast<SeekOrigin>(3)), testing::ExitedWithCode(23),
                "Unreachable code!\nImpossible SeekOrigin 3");
}

} // namespace
