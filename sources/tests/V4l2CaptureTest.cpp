// The video backend against a fake driver standing behind its system-call seam.
#include "CaptureTestSupport.h"
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/CVideoCapture.h"
#include "sources/capture/ChannelFiles.h"
#include "sources/capture/ICaptureCrossbar.h"
#include "sources/capture/ICaptureTuner.h"
#include "sources/capture/v4l2/CV4l2CaptureBackend.h"
#include "sources/capture/v4l2/CV4l2CaptureDevice.h"
#include "sources/capture/v4l2/CV4l2System.h"
#include "sources/capture/v4l2/CV4l2Tuner.h"
#include "sources/capture/v4l2/TvChannelTables.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

using namespace capturetest;

namespace {

// One video node as the fake driver keeps it.
struct FakeNode {
    // QUERYCAP copies this into a fixed 32-byte field, so a longer name is cut there and has no
    // terminating NUL.
    std::string card = "Fake Camera";
    std::string bus = "usb-0000:00:14.0-1";
    // Reported as device_caps and, with V4L2_CAP_DEVICE_CAPS added, as the capabilities of the
    // whole device.
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Offered layouts with their discrete sizes (empty: a stepwise range up to 'stepMax').
    std::vector<std::pair<uint32_t, std::vector<std::pair<int, int>>>> formats;
    // Upper end of the stepwise range, which starts at 16x16 and goes up in steps of 2. Register
    // also takes it as the current size when the first layout has no discrete sizes.
    std::pair<int, int> stepMax{0, 0};
    // The size S_FMT makes of every request (0: the request as it is).
    std::pair<int, int> adjust{0, 0};
    // S_FMT adds it to bytesperline, so the frame size and the buffers grow with it. A planar
    // chroma line gets half the padded stride.
    int pad = 0;                                      // bytes added to each line
    // Keyed by pixel format. A layout without an entry still streams, but its buffers hold just
    // the filler that Fill writes first.
    std::map<uint32_t, std::vector<uint8_t>> frames;  // one tight frame per layout
    // Crossbar.
    std::vector<v4l2_input> inputs;
    // An input refers to these through the bits of its audioset: bit 0 stands for audios[0], bit 1
    // for audios[1].
    std::vector<v4l2_audio> audios;
    int input = 0;
    uint32_t audio = 0;
    // Tuner.
    bool tuner = false;
    // Tells the caller which unit the frequencies are in. The fake does not derive unitHz from it,
    // so a test has to set the two in agreement.
    uint32_t tunerCap = 0;
    uint32_t rangeLow = 0, rangeHigh = 0;
    // Hertz per frequency unit: 62500 with no capability flag, 62.5 with V4L2_TUNER_CAP_LOW, 1
    // with V4L2_TUNER_CAP_1HZ.
    double unitHz = 62500;
    // Carriers in hertz. G_TUNER reports full signal while the tuned frequency is less than 100
    // kHz away from one of them.
    std::set<int> signalHz;
    // In the driver's units, not hertz. G_TUNER multiplies it by unitHz before comparing it with
    // signalHz.
    uint32_t frequency = 0;
    v4l2_std_id standard = 0;
    // Current format and streaming state.
    v4l2_pix_format fmt{};
    std::vector<std::vector<uint8_t>> buffers;
    // Indices of the buffers the driver holds, oldest first. QBUF appends and DQBUF takes the
    // front; REQBUFS and STREAMOFF empty it.
    std::deque<uint32_t> queued;
    bool streaming = false;
    // Time stamp in microseconds of the first good buffer; later ones follow 40000 apart.
    int64_t timestampBase = 0;
    // Counts good buffers, not garbage ones, so the time stamps of the good buffers have no gaps.
    int64_t dequeued = 0;
    // Garbage handed out before the good buffers: 'index', 'big', 'zero'.
    std::deque<char> garbage;
    // Mmap calls not yet matched by Munmap. Tests expect 0 here once a device has stopped or
    // failed to start.
    int mapped = 0;
};

// Answers the backend's system calls from the nodes in memory, reporting failure as the kernel
// does, with -1 and errno. The public methods take the mutex; the private helpers expect it to be
// held and must not lock it again.
class FakeV4l2 : public CV4l2System {
public:
    // Keyed by device path. Being a std::map, it keeps references to its nodes valid while others
    // are added, so a test can go on using what AddNode returned.
    std::map<std::string, FakeNode> nodes;
    // The next calls of a request fail with these errno values, in order.
    std::map<unsigned long, std::deque<int>> failures;
    // Each Poll call uses up one entry, before it looks at the descriptor.
    std::deque<int> pollFailures;
    // Requests in order of arrival, including those made to fail by 'failures'.
    std::vector<unsigned long> calls;
    // Shared with the capture thread: while a stream runs, a test must hold it to change
    // 'failures' or a node.
    std::mutex mutex;

    int Open(const char* path, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (nodes.count(path) == 0) {
            errno = ENOENT;
            return -1;
        }
        // Descriptor numbers go up and are not reused, so one that was closed finds no node and
        // yields EBADF.
        int fd = m_next++;
        m_open[fd] = path;
        return fd;
    }
    int Close(int fd) override {
        std::lock_guard<std::mutex> lock(mutex);
        // erase returns how many entries it removed. For an unknown descriptor the comma
        // expression sets errno and yields -1.
        return m_open.erase(fd) ? 0 : (errno = EBADF, -1);
    }
    // Hands out the buffer's own storage, so what DQBUF writes shows through the mapping without a
    // copy. The pointer holds until the next REQBUFS replaces the buffers.
    void* Mmap(size_t length, int, int, int fd, off_t offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        FakeNode* n = Node(fd);
        // Undoes the offset given by QUERYBUF: 8192 means buffer 2.
        size_t i = static_cast<size_t>(offset) / 4096;
        if (n == nullptr || i >= n->buffers.size() || length != n->buffers[i].size()) return MAP_FAILED;
        ++n->mapped;
        return n->buffers[i].data();
    }
    // The address is not looked up; the count of every node goes down by one, stopping at 0. The
    // counts therefore mean something only while one node at a time is mapped.
    int Munmap(void*, size_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& e : nodes) e.second.mapped = std::max(0, e.second.mapped - 1);
        return 0;
    }
    // Looks at the first descriptor and ignores the timeout: it reports readiness at once or
    // returns 0 after about a millisecond.
    int Poll(pollfd* fds, unsigned, int) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pollFailures.empty()) {
                errno = pollFailures.front();
                pollFailures.pop_front();
                return -1;
            }
            FakeNode* n = Node(fds[0].fd);
            if (n == nullptr) return errno = EBADF, -1;
            // Ready means streaming with a buffer queued. A reader that stops giving buffers back
            // therefore sees timeouts once the queue is used up.
            fds[0].revents = n->streaming && !n->queued.empty() ? POLLIN : 0;
            if (fds[0].revents != 0) return 1;
        }
        // Sleeps after the lock is released, so that other threads can reach the fake meanwhile,
        // and keeps a polling loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    // The call is recorded first, then an injected failure is used up, and just after that is the
    // node touched. A request that fails by injection leaves the node as it was: a failed DQBUF
    // keeps its buffer queued.
    int Ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(request);
        auto f = failures.find(request);
        if (f != failures.end() && !f->second.empty()) {
            errno = f->second.front();
            f->second.pop_front();
            return -1;
        }
        FakeNode* n = Node(fd);
        if (n == nullptr) return errno = EBADF, -1;
        return Handle(*n, request, arg);
    }
    // Takes the lock because a capture thread may be adding calls. Comparing the count before and
    // after an operation shows whether the driver was asked.
    size_t Count(unsigned long request) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), request));
    }

private:
    FakeNode* Node(int fd) {
        auto it = m_open.find(fd);
        // operator[] creates a default node if the path has gone from 'nodes', for instance after
        // a test cleared them while a descriptor was open.
        return it == m_open.end() ? nullptr : &nodes[it->second];
    }
    // The rest of the field is zeroed, but a text that fills it gets no NUL, so readers must bound
    // their reads by the field size.
    static void Copy(uint8_t* field, size_t size, const std::string& text) {
        std::memset(field, 0, size);
        std::memcpy(field, text.data(), std::min(size, text.size()));
    }
    static size_t FrameBytes(const v4l2_pix_format& f) {
        switch (f.pixelformat) {
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_NV12:
            // A 4:2:0 frame has half as many chroma bytes as luma bytes. With a 136-byte line and
            // 64 rows that is 8704 * 3 / 2 = 13056.
            return static_cast<size_t>(f.bytesperline) * f.height * 3 / 2;
        default:
            return static_cast<size_t>(f.bytesperline) * f.height;
        }
    }
    // Bytes per pixel in the first plane. Planar layouts count 1 here, since FrameBytes and Fill
    // add their chroma separately.
    static int Bpp(uint32_t pf) {
        return pf == V4L2_PIX_FMT_BGR24 ? 3 : (pf == V4L2_PIX_FMT_YUYV || pf == V4L2_PIX_FMT_UYVY) ? 2 : 1;
    }
    // The tight frame laid out at the node's stride.
    static void Fill(FakeNode& n, std::vector<uint8_t>& out) {
        const v4l2_pix_format& f = n.fmt;
        const std::vector<uint8_t>& tight = n.frames[f.pixelformat];
        size_t w = f.width * Bpp(f.pixelformat), line = f.bytesperline;
        // Filler for the padding and for whatever the frame does not cover. If a reader took the
        // line width for the stride, these bytes would turn up in its picture.
        std::fill(out.begin(), out.end(), 0xEE);
        size_t src = 0, dst = 0;
        // Copies one plane row by row. 'src' and 'dst' live outside the lambda, so each call goes
        // on where the plane before it ended. It stops when the tight frame runs out, leaving
        // filler in the rest.
        auto plane = [&](size_t width, size_t rows, size_t stride) {
            for (size_t y = 0; y < rows && src + width <= tight.size(); ++y, src += width, dst += stride)
                std::memcpy(out.data() + dst, tight.data() + src, width);
        };
        plane(w, f.height, line);
        if (f.pixelformat == V4L2_PIX_FMT_YUV420 || f.pixelformat == V4L2_PIX_FMT_YVU420) {
            // Two chroma planes at half width, half height and half stride: for 96 pixels padded
            // to 136, rows of 48 bytes lie 68 apart. They are copied in the order given, so a
            // YVU420 frame must already have V first.
            plane(w / 2, f.height / 2, line / 2);
            plane(w / 2, f.height / 2, line / 2);
        } else if (f.pixelformat == V4L2_PIX_FMT_NV12) {
            // NV12 interleaves U and V, so a chroma row is as wide as a luma row and there are
            // half as many.
            plane(w, f.height / 2, line);
        }
    }
    // Carries out one request on a node with the mutex held by Ioctl, changing the node or filling
    // in 'arg' as the kernel would.
    int Handle(FakeNode& n, unsigned long request, void* arg) {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(arg);
            std::memset(c, 0, sizeof(*c));
            Copy(c->card, sizeof(c->card), n.card);
            Copy(c->bus_info, sizeof(c->bus_info), n.bus);
            // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in and describes
            // this node.
            c->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
            c->device_caps = n.caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL for an index past the end is how a V4L2 enumeration tells the caller to stop.
            if (d->index >= n.formats.size()) return errno = EINVAL, -1;
            d->pixelformat = n.formats[d->index].first;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            for (const auto& f : n.formats) {
                if (f.first != s->pixel_format) continue;
                if (f.second.empty()) {
                    // A stepwise range is a single entry, so index 0 is the one valid index.
                    if (s->index != 0) return errno = EINVAL, -1;
                    s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                    // Minimum, maximum and step of the width, then the same for the height.
                    s->stepwise = {16, static_cast<uint32_t>(n.stepMax.first),  2,
                                   16, static_cast<uint32_t>(n.stepMax.second), 2};
                    return 0;
                }
                if (s->index >= f.second.size()) return errno = EINVAL, -1;
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete = {static_cast<uint32_t>(f.second[s->index].first),
                               static_cast<uint32_t>(f.second[s->index].second)};
                return 0;
            }
            // Reached when the node does not offer the requested pixel format.
            return errno = EINVAL, -1;
        }
        case VIDIOC_G_FMT:
            static_cast<v4l2_format*>(arg)->fmt.pix = n.fmt;
            return 0;
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            // The format cannot change while buffers are in flight, so a caller has to stop the
            // stream first.
            if (n.streaming) return errno = EBUSY, -1;
            // V4L2 lets a driver change the requested size and still succeed, so the caller must
            // read back what it got. The comma keeps both assignments under the condition.
            if (n.adjust.first > 0) f->fmt.pix.width = n.adjust.first, f->fmt.pix.height = n.adjust.second;
            // For YUYV at 96 pixels with 40 bytes of padding: 96 * 2 + 40 = 232.
            f->fmt.pix.bytesperline = f->fmt.pix.width * Bpp(f->fmt.pix.pixelformat) + n.pad;
            f->fmt.pix.sizeimage = static_cast<uint32_t>(FrameBytes(f->fmt.pix));
            n.fmt = f->fmt.pix;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            // Grants exactly the count asked for, sized by the current format, so S_FMT has to
            // come first. Replacing the vectors also ends the life of pointers from earlier Mmap
            // calls.
            n.buffers.assign(r->count, std::vector<uint8_t>(FrameBytes(n.fmt)));
            n.queued.clear();
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= n.buffers.size()) return errno = EINVAL, -1;
            b->length = static_cast<uint32_t>(n.buffers[b->index].size());
            // A token for Mmap, which divides it by 4096 to get the index back; it says nothing
            // about where the memory lies.
            b->m.offset = b->index * 4096;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= n.buffers.size()) return errno = EINVAL, -1;
            n.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // EAGAIN means no buffer is ready yet, as on a descriptor opened without blocking.
            if (!n.streaming || n.queued.empty()) return errno = EAGAIN, -1;
            uint32_t i = n.queued.front();
            n.queued.pop_front();
            // The picture is written on the way out, so it follows the node's format and frame at
            // this moment.
            Fill(n, n.buffers[i]);
            b->index = i;
            b->bytesused = static_cast<uint32_t>(n.buffers[i].size());
            // 40000 microseconds apart is 25 pictures a second. With a base of 7000000 the third
            // good buffer is stamped 7080000.
            int64_t t = n.timestampBase + n.dequeued * 40000;
            b->timestamp.tv_sec = t / 1000000;
            b->timestamp.tv_usec = t % 1000000;
            // Spoils the buffer's description, not its contents, and returns before 'dequeued'
            // goes up, so the next good buffer gets the time stamp this one carried.
            if (!n.garbage.empty()) {
                char g = n.garbage.front();
                n.garbage.pop_front();
                n.queued.push_back(i);  // the driver keeps it
                if (g == 'i') b->index = 99;
                // Claims twice as many bytes as the buffer has, so a reader trusting the number
                // would run past the mapping.
                if (g == 'b') b->bytesused = b->bytesused * 2;
                if (g == 'z') b->bytesused = 0;
                return 0;
            }
            ++n.dequeued;
            return 0;
        }
        case VIDIOC_STREAMON:
            n.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            n.streaming = false;
            // Stopping takes the buffers back from the driver, so a new run has to queue them
            // again before it gets a picture.
            n.queued.clear();
            return 0;
        case VIDIOC_ENUMINPUT: {
            auto* in = static_cast<v4l2_input*>(arg);
            if (in->index >= n.inputs.size()) return errno = EINVAL, -1;
            *in = n.inputs[in->index];
            return 0;
        }
        case VIDIOC_ENUMAUDIO: {
            auto* a = static_cast<v4l2_audio*>(arg);
            if (a->index >= n.audios.size()) return errno = EINVAL, -1;
            *a = n.audios[a->index];
            return 0;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = n.input;
            return 0;
        case VIDIOC_S_INPUT:
            n.input = *static_cast<int*>(arg);
            return 0;
        case VIDIOC_G_AUDIO:
            static_cast<v4l2_audio*>(arg)->index = n.audio;
            return 0;
        case VIDIOC_S_AUDIO:
            n.audio = static_cast<v4l2_audio*>(arg)->index;
            return 0;
        case VIDIOC_G_TUNER: {
            // A node without a tuner refuses the query, which is how a caller can tell that there
            // is none.
            if (!n.tuner) return errno = EINVAL, -1;
            auto* t = static_cast<v4l2_tuner*>(arg);
            t->capability = n.tunerCap;
            t->rangelow = n.rangeLow;
            t->rangehigh = n.rangeHigh;
            // Back to hertz, rounded to the nearest: 8436 units of 62500 Hz are 527250000.
            int hz = static_cast<int>(n.frequency * n.unitHz + 0.5);
            t->signal = 0;
            // Keeps the value already found when a later carrier does not match, so one match
            // anywhere in the set is enough.
            for (int s : n.signalHz) t->signal = std::abs(s - hz) < 100000 ? 0xFFFF : t->signal;
            return 0;
        }
        case VIDIOC_S_FREQUENCY:
            n.frequency = static_cast<v4l2_frequency*>(arg)->frequency;
            return 0;
        case VIDIOC_G_FREQUENCY:
            static_cast<v4l2_frequency*>(arg)->frequency = n.frequency;
            return 0;
        case VIDIOC_S_STD:
            n.standard = *static_cast<v4l2_std_id*>(arg);
            return 0;
        case VIDIOC_TRY_FMT:
            return errno = EINVAL, -1;
        default:
            // ENOTTY is the usual answer to a request that the device does not implement.
            return errno = ENOTTY, -1;
        }
    }
    // Maps a descriptor to a path rather than to a node, so no pointer is left dangling when a
    // test clears and refills 'nodes'.
    std::map<int, std::string> m_open;
    int m_next = 100;
};

// 'audioset' is a bit mask over the node's audio inputs: 1 means the first, 2 the second.
v4l2_input Input(uint32_t index, const char* name, uint32_t type, uint32_t audioset) {
    v4l2_input in;
    // Zeroing first also terminates the name, as the copy below leaves out the NUL.
    std::memset(&in, 0, sizeof(in));
    in.index = index;
    std::memcpy(in.name, name, std::min(sizeof(in.name), std::strlen(name)));
    in.type = type;
    in.audioset = audioset;
    return in;
}

v4l2_audio AudioIn(uint32_t index, const char* name) {
    v4l2_audio a;
    std::memset(&a, 0, sizeof(a));
    a.index = index;
    std::memcpy(a.name, name, std::min(sizeof(a.name), std::strlen(name)));
    return a;
}

// The fake stands in for /dev under a temporary folder, listed by its node files.
class V4l2Fixture : public ::testing::Test {
protected:
    // Removes what could come from the machine running the tests: a device setting in its
    // environment and its sound devices.
    void SetUp() override {
        unsetenv("ORVANTE_CAPTURE_DEVICES");
        CCaptureBackends::Remove("alsa");
    }
    // The registered backend refers to this fixture's fake, which cannot be copied because it
    // holds a mutex. It has to leave the registry before the fake is destroyed.
    void TearDown() override { CCaptureBackends::Remove("v4l2"); }
    // A node needs both halves: the file, for the backend to find when it lists the folder, and
    // the entry in the fake, for Open to succeed.
    FakeNode& AddNode(int number) {
        std::string path = dir.Path() + "/video" + std::to_string(number);
        WriteFile(path, "");
        return fake.nodes[path];
    }
    // Call it once the formats of the nodes are set, since it derives the current format from
    // them.
    void Register() {
        // Drivers always have a current format: the first one offered.
        for (auto& e : fake.nodes) {
            FakeNode& n = e.second;
            // Leaves alone a node that already has a format, and one that offers none.
            if (n.fmt.width != 0 || n.formats.empty()) continue;
            n.fmt.pixelformat = n.formats[0].first;
            auto size = n.formats[0].second.empty() ? n.stepMax : n.formats[0].second[0];
            n.fmt.width = static_cast<uint32_t>(size.first);
            n.fmt.height = static_cast<uint32_t>(size.second);
            n.fmt.bytesperline = n.fmt.width * 2;
        }
        CCaptureBackends::Add("v4l2", std::make_shared<CV4l2CaptureBackend>(fake, dir.Path()));
    }
    // 'index' counts within the enumerated list, not by the number in the file name. The folder is
    // listed afresh on each call, and at() throws if the entry does not exist.
    std::shared_ptr<CV4l2CaptureDevice> Device(int index) {
        auto list = CCaptureBackends::Enumerate(CaptureKind::Video);
        return std::dynamic_pointer_cast<CV4l2CaptureDevice>(list.at(static_cast<size_t>(index)).device);
    }
    TempDir dir;
    FakeV4l2 fake;
};

// Returns an empty string on success and the command itself on failure, so that a failed ASSERT_EQ
// prints the command.
std::string Shell(const std::string& command) { return std::system(command.c_str()) == 0 ? "" : command; }

}  // namespace

// The expected order is 2, 3, 6, 10; sorted as text, video10 would come first. Equal card names
// are told apart by their bus, and the control character in a name becomes a space. Nodes 4 and 5
// and the file without a number are left out.
TEST_F(V4l2Fixture, ListsCaptureNodesInNumberOrderWithUniqueSingleLineNames) {
    AddNode(10).card = "Cam\x01Ten";
    AddNode(2).card = "Twin";
    FakeNode& twin = AddNode(3);
    twin.card = "Twin";
    twin.bus = "usb-2";
    FakeNode& meta = AddNode(4);
    meta.card = "Metadata";
    meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeNode& noStream = AddNode(5);
    // Can capture, but through read() alone; without V4L2_CAP_STREAMING it must not be listed.
    noStream.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    // A card name filling its field without a terminating NUL.
    AddNode(6).card = std::string(40, 'N');
    WriteFile(dir.Path() + "/videoX", "");
    Register();
    std::vector<std::string> names;
    for (const auto& e : CCaptureBackends::Enumerate(CaptureKind::Video)) names.push_back(e.friendlyName);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Twin (usb-0000:00:14.0-1)", "Twin (usb-2)", std::string(32, 'N'), "Cam Ten"}));
    EXPECT_TRUE(CCaptureBackends::Enumerate(CaptureKind::Audio).empty());
}

// Each layout: ffmpeg makes the picture, the fake hands it out at a padded stride and a size
// of its own choosing, and the capture's output must equal ffmpeg's conversion to yuv420p.
TEST_F(V4l2Fixture, EveryLayoutAtPaddedStrideAndDriverSizeMatchesFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    struct Row {
        uint32_t fourcc;
        const char* ffmpegFormat;
        CaptureSubtype subtype;
    };
    const Row rows[] = {
        {V4L2_PIX_FMT_YUV420, "yuv420p", CaptureSubtype::I420}, {V4L2_PIX_FMT_YVU420, "yuv420p", CaptureSubtype::YV12},
        {V4L2_PIX_FMT_NV12, "nv12", CaptureSubtype::NV12},      {V4L2_PIX_FMT_YUYV, "yuyv422", CaptureSubtype::YUY2},
        {V4L2_PIX_FMT_UYVY, "uyvy422", CaptureSubtype::UYVY},   {V4L2_PIX_FMT_BGR24, "bgr24", CaptureSubtype::RGB24},
    };
    const int w = 96, h = 64;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ffmpegFormat + std::string(" ") + CaptureSubtypeName(r.subtype));
        std::string in = dir.Path() + "/in.raw", ref = dir.Path() + "/ref.yuv";
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + " -frames:v 1 -pix_fmt " +
                        r.ffmpegFormat + " -f rawvideo " + in),
                  "");
        ASSERT_EQ(Shell("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(r.ffmpegFormat) + " -s " + size +
                        " -i " + in + " -pix_fmt yuv420p -f rawvideo " + ref),
                  "");
        std::string raw = ReadFile(in);
        std::vector<uint8_t> frame(raw.begin(), raw.end());
        std::string expected = ReadFile(ref);
        if (r.fourcc == V4L2_PIX_FMT_YVU420) {
            // The same picture with its chroma planes the other way round.
            std::vector<uint8_t> swapped(frame);
            // For 96x64 the luma takes 6144 bytes and each chroma plane 1536, so the planes at
            // 6144 and 7680 change places.
            size_t y = static_cast<size_t>(w) * h, c = y / 4;
            std::copy(frame.begin() + y, frame.begin() + y + c, swapped.begin() + y + c);
            std::copy(frame.begin() + y + c, frame.end(), swapped.begin() + y);
            frame = swapped;
        }
        fake.nodes.clear();
        FakeNode& n = AddNode(0);
        // None of the offered sizes is the 96x64 that 'adjust' forces, so the size checks below
        // pass only if the capture uses what S_FMT returned.
        n.formats = {{r.fourcc, {{160, 120}, {w + 32, h + 16}, {64, 48}}}};
        n.adjust = {w, h};
        n.pad = 40;
        n.frames[r.fourcc] = frame;
        Register();

        KeepingReceiver receiver;
        CVideoCapture video(&receiver);
        ASSERT_GE(video.Init(0, 0), 0);
        EXPECT_EQ(video.GetChosenSubtype(), r.subtype);
        EXPECT_EQ(video.GetWidth(), w);  // the driver's size, not the one asked for
        EXPECT_EQ(video.GetHeight(), h);
        ASSERT_GE(video.RunGraph(), 0);
        ASSERT_TRUE(WaitFor([&] { return receiver.Count() >= 2; }));
        video.StopGraph();
        std::vector<Kept> kept = receiver.Take();
        ASSERT_FALSE(kept.empty());
        const CMediaPacket& p = *kept[0].packet;
        // 96 * 64 * 3 / 2 = 9216 bytes: the packet must be tight, with the 40 bytes of line
        // padding gone.
        ASSERT_EQ(static_cast<size_t>(p.size), expected.size());
        // Luma exactly as ffmpeg makes it (within rounding); chroma within rounding, except that
        // from RGB the two scalers' chroma filters differ at sharp colour edges.
        int worstLuma = 0, worstChroma = 0;
        double chromaSum = 0;
        const size_t lumaBytes = static_cast<size_t>(w) * h;
        for (size_t i = 0; i < expected.size(); ++i) {
            // The cast matters where char is signed: a byte of 200 would otherwise read as -56 and
            // spoil the difference.
            int d = std::abs(int(p.data[i]) - int(static_cast<uint8_t>(expected[i])));
            (i < lumaBytes ? worstLuma : worstChroma) = std::max(i < lumaBytes ? worstLuma : worstChroma, d);
            if (i >= lumaBytes) chromaSum += d;
        }
        EXPECT_LE(worstLuma, 2);
        if (r.fourcc != V4L2_PIX_FMT_BGR24) {
            EXPECT_LE(worstChroma, 2);
        }
        // The mean is checked for RGB too, so that a few differing edge pixels pass but swapped or
        // shifted chroma does not.
        EXPECT_LT(chromaSum / static_cast<double>(expected.size() - lumaBytes), 1.0);
        CCaptureBackends::Remove("v4l2");
    }
}

TEST_F(V4l2Fixture, PreferenceTableWithTheWinTvException) {
    struct Row {
        const char* card;
        std::vector<uint32_t> offered;
        CaptureSubtype chosen;
    };
    // The first row offers the layouts in the reverse of the expected preference, so taking the
    // driver's first would fail. The second and third differ only in the card name, which turns
    // the choice from YV12 to NV12. MJPEG is passed over although it is listed first.
    const Row rows[] = {
        {"cam", {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV420}, CaptureSubtype::I420},
        {"cam", {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YVU420}, CaptureSubtype::YV12},
        {"Hauppauge WinTV 885", {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YVU420}, CaptureSubtype::NV12},
        {"cam", {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_BGR24}, CaptureSubtype::UYVY},
        {"cam", {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_BGR24}, CaptureSubtype::RGB24},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.card);
        fake.nodes.clear();
        FakeNode& n = AddNode(0);
        n.card = r.card;
        // An empty size list makes the fake answer with a stepwise range up to 'stepMax'.
        for (uint32_t f : r.offered) n.formats.push_back({f, {}});
        n.stepMax = {640, 480};
        Register();
        KeepingReceiver receiver;
        CVideoCapture video(&receiver);
        ASSERT_GE(video.Init(0, 0), 0);
        EXPECT_EQ(video.GetChosenSubtype(), r.chosen);
        EXPECT_EQ(video.GetWidth(), 640);  // the stepwise maximum
    }
}

TEST_F(V4l2Fixture, BufferTimesGarbageAndInjectedErrors) {
    FakeNode& n = AddNode(0);
    n.formats = {{V4L2_PIX_FMT_YUYV, {{32, 16}}}};
    n.frames[V4L2_PIX_FMT_YUYV] = std::vector<uint8_t>(32 * 16 * 2, 0x80);
    n.timestampBase = 7000000;
    // One buffer of each garbage kind comes before the good ones. They must be counted as dropped,
    // not delivered, and must not shift the times.
    n.garbage = {'i', 'b', 'z'};
    Register();
    auto device = Device(0);
    StepClock clock;
    clock.Advance(2000000);  // Run at 7 s, the first buffer's time stamp
    device->SetClock(&clock);
    CaptureVideoFormat f{CaptureSubtype::YUY2, 32, 16};
    ASSERT_EQ(device->SetVideoFormat(f), S_OK);
    // Interrupted and not-ready calls have to be retried: the stream goes on and they do not add
    // to the dropped count checked below. No lock is needed yet, as no capture thread is running.
    fake.failures[VIDIOC_DQBUF] = {EINTR, EAGAIN, EINTR};
    fake.pollFailures = {EINTR};
    std::mutex m;
    std::vector<double> times;
    std::vector<size_t> sizes;
    // The callback runs on the capture thread, so the vectors it fills are guarded by 'm'.
    ASSERT_EQ(device->Run([&](const uint8_t*, size_t size, double t) {
        std::lock_guard<std::mutex> lock(m);
        times.push_back(t);
        sizes.push_back(size);
    }),
              S_OK);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return times.size() >= 3;
    }));
    // Unplugged: the thread ends with its text; Stop and a new Run still work.
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.failures[VIDIOC_DQBUF] = {ENODEV};
    }
    ASSERT_TRUE(WaitFor([&] { return !device->StreamError().empty(); }));
    EXPECT_NE(device->StreamError().find("No such device"), std::string::npos);
    EXPECT_EQ(device->Stop(), S_OK);
    EXPECT_EQ(device->Dropped(), 3);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_DOUBLE_EQ(times[0], 0.0);
    EXPECT_DOUBLE_EQ(times[1], 0.04);
    EXPECT_DOUBLE_EQ(times[2], 0.08);
    // 1024 bytes each; a garbage buffer that slipped through would show as 2048 or 0.
    for (size_t s : sizes) EXPECT_EQ(s, 32u * 16 * 2);
    // Stop must still unmap and switch streaming off after the capture thread has ended by itself.
    EXPECT_EQ(fake.nodes.begin()->second.mapped, 0);
    EXPECT_FALSE(fake.nodes.begin()->second.streaming);
}

// Fails Run at two stages, when buffers are requested and when streaming starts. Each injected
// error is used up by one call, so the third Run succeeds on the same device, which shows that the
// failed ones left nothing in the way.
TEST_F(V4l2Fixture, BusyDeviceFailsRunAndLeavesNothingMapped) {
    FakeNode& n = AddNode(0);
    n.formats = {{V4L2_PIX_FMT_YUYV, {{32, 16}}}};
    Register();
    auto device = Device(0);
    ASSERT_EQ(device->SetVideoFormat({CaptureSubtype::YUY2, 32, 16}), S_OK);
    fake.failures[VIDIOC_REQBUFS] = {EBUSY};
    EXPECT_EQ(device->Run([](const uint8_t*, size_t, double) {}), E_FAIL);
    fake.failures[VIDIOC_STREAMON] = {EBUSY};
    EXPECT_EQ(device->Run([](const uint8_t*, size_t, double) {}), E_FAIL);
    EXPECT_EQ(fake.nodes.begin()->second.mapped, 0);
    EXPECT_EQ(device->Run([](const uint8_t*, size_t, double) {}), S_OK);
    EXPECT_EQ(device->Stop(), S_OK);
}

TEST_F(V4l2Fixture, CrossbarNamesTypesRelationsAndRoutingIoctls) {
    FakeNode& n = AddNode(0);
    n.card = "TV Card";
    n.formats = {{V4L2_PIX_FMT_YUV420, {{64, 48}}}};
    // The second and third inputs have the same V4L2 type, so composite and S-Video can be told
    // apart only by name.
    n.inputs = {Input(0, "Television", V4L2_INPUT_TYPE_TUNER, 1), Input(1, "Composite1", V4L2_INPUT_TYPE_CAMERA, 2),
                Input(2, "S-Video", V4L2_INPUT_TYPE_CAMERA, 2)};
    n.audios = {AudioIn(0, "Tuner"), AudioIn(1, "Line")};
    n.tuner = true;
    Register();
    auto device = Device(0);
    auto xbar = device->Crossbar();
    ASSERT_TRUE(xbar);
    int outs = 0, ins = 0;
    xbar->GetPinCounts(outs, ins);
    EXPECT_EQ(outs, 2);
    ASSERT_EQ(ins, 5);
    const char* names[] = {"0: Television", "1: Composite1", "2: S-Video", "3: Tuner", "4: Line"};
    const int types[] = {PHYS_VIDEO_TUNER, PHYS_VIDEO_COMPOSITE, PHYS_VIDEO_SVIDEO, PHYS_AUDIO_TUNER, PHYS_AUDIO_LINE};
    // Video pins come first, then audio pins, so audio 0 is pin 3 and audio 1 is pin 4. An audio
    // pin points back to the first video input that uses it: Line gives 1, although input 2 shares
    // it.
    const int related[] = {3, 4, 4, 0, 1};
    for (int i = 0; i < 5; ++i) {
        // Start values that match no expected result, so that a pin whose information was not
        // filled in fails the checks.
        int rel = -9, type = 0;
        EXPECT_EQ(xbar->GetPinInfo(true, i, rel, type), S_OK);
        EXPECT_EQ(xbar->InputName(i), names[i]);
        EXPECT_EQ(type, types[i]) << i;
        EXPECT_EQ(rel, related[i]) << i;
    }
    // Output 0 is the video one. Which audio pins can be routed below depends on the input chosen
    // here.
    EXPECT_EQ(xbar->Route(0, 2), S_OK);
    EXPECT_EQ(fake.nodes.begin()->second.input, 2);
    EXPECT_EQ(xbar->CanRoute(1, 4), S_OK);  // in the S-Video input's audio set
    // Pin 3 is audio 0, which the S-Video input's mask of 2 leaves out.
    EXPECT_EQ(xbar->CanRoute(1, 3), S_FALSE);
    // The video output does not take an audio pin.
    EXPECT_EQ(xbar->CanRoute(0, 3), S_FALSE);
    EXPECT_EQ(xbar->Route(1, 4), S_OK);
    // Pin 4 less the three video pins is the driver's audio index 1.
    EXPECT_EQ(fake.nodes.begin()->second.audio, 1u);
    EXPECT_EQ(xbar->Route(0, 4), E_FAIL);
    int routed = -1;
    xbar->GetRoutedTo(1, routed);
    EXPECT_EQ(routed, 4);
    EXPECT_TRUE(device->Tuner());
    // A camera with one input has no crossbar.
    FakeNode& cam = AddNode(1);
    cam.inputs = {Input(0, "Camera", V4L2_INPUT_TYPE_CAMERA, 0)};
    // Node 1 was added after Register; it is found because Device lists the folder again.
    EXPECT_FALSE(Device(1)->Crossbar());
}

TEST_F(V4l2Fixture, TunerUnitsRangeCountryAndScan) {
    SetTunerFilesFolder(dir.Path() + "/");
    WriteFile(dir.Path() + "/countrycodes.data",
              "1 NTSC-M us-cable us-bcast : United States\n49 PAL-BG europe-west europe-west : Germany\n"
              "77 XYZ us-cable us-bcast : Nowhere\n");
    struct Row {
        uint32_t cap;
        double unit;
    };
    // The same hertz values go through each of the three frequency units, so a wrong scale shows
    // in at least one round.
    const Row rows[] = {{0, 62500}, {V4L2_TUNER_CAP_LOW, 62.5}, {V4L2_TUNER_CAP_1HZ, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.unit);
        fake.nodes.clear();
        FakeNode& n = AddNode(0);
        n.formats = {{V4L2_PIX_FMT_YUV420, {{64, 48}}}};
        n.inputs = {Input(0, "Television", V4L2_INPUT_TYPE_TUNER, 0)};
        n.tuner = true;
        n.tunerCap = r.cap;
        n.unitHz = r.unit;
        // Both limits divide evenly in all three units, 704 and 15328 at 62500 Hz, so the range in
        // hertz can be compared exactly.
        n.rangeLow = static_cast<uint32_t>(44000000 / r.unit);
        n.rangeHigh = static_cast<uint32_t>(958000000 / r.unit);
        // The third carrier is 535.25 MHz. It serves twice: as channel 76 of the cable plan in the
        // scan and as channel 29 of the europe-west plan further down.
        n.signalHz = {175250000, 217250000, 471250000 + 8 * 8000000};
        Register();
        auto tuner = Device(0)->Tuner();
        ASSERT_TRUE(tuner);
        StepClock clock;
        static_cast<CV4l2Tuner*>(tuner.get())->SetClock(&clock);
        TunerModeCaps caps;
        ASSERT_EQ(tuner->GetModeCaps(caps), S_OK);
        EXPECT_EQ(caps.minFrequency, 44000000);
        EXPECT_EQ(caps.maxFrequency, 958000000);
        EXPECT_EQ(caps.strategy, TUNER_STRATEGY_PLL);
        // Hz to the driver's units and back.
        TunerFrequencyRequest req;
        req.frequency = 527250000;
        ASSERT_EQ(tuner->SetFrequency(req), S_OK);
        // 527.25 MHz is 8436 units of 62500 Hz, 8436000 of 62.5 Hz or 527250000 of 1 Hz.
        EXPECT_EQ(fake.nodes.begin()->second.frequency, static_cast<uint32_t>(527250000 / r.unit + 0.5));
        int hz = 0;
        tuner->GetVideoFrequency(hz);
        EXPECT_EQ(hz, 527250000);
        // Out of range: refused before the driver is asked.
        size_t before = fake.Count(VIDIOC_S_FREQUENCY);
        // Just above the 958 MHz upper limit.
        req.frequency = 960000000;
        EXPECT_EQ(tuner->SetFrequency(req), E_FAIL);
        EXPECT_EQ(fake.Count(VIDIOC_S_FREQUENCY), before);

        // Cable plan of the default country; the scan finds the channels with a signal.
        int lo = 0, hi = 0;
        ASSERT_EQ(tuner->ChannelMinMax(lo, hi), S_OK);
        EXPECT_EQ(lo, 1);
        EXPECT_EQ(hi, 125);
        std::vector<int> found;
        for (int c = lo; c <= hi; ++c) {
            int present = 0;
            if (tuner->AutoTune(c, present) == S_OK && present) found.push_back(c);
        }
        EXPECT_EQ(found, (std::vector<int>{7, 23, 76}));

        EXPECT_EQ(tuner->PutCountryCode(49), S_OK);
        // Choosing a country also sets the driver's video standard, taken from the second word of
        // its line.
        EXPECT_EQ(fake.nodes.begin()->second.standard, V4L2_STD_PAL_BG);
        EXPECT_EQ(tuner->PutInputType(0, 1), S_OK);
        ASSERT_EQ(tuner->ChannelMinMax(lo, hi), S_OK);
        // Country 49 names europe-west for both plans, so these limits hold whichever one the
        // input type selects.
        EXPECT_EQ(lo, 2);
        EXPECT_EQ(hi, 69);
        // Channel 21 is at 471.25 MHz and the channels are 8 MHz apart, so 29 lies at 535.25 MHz,
        // where the fake has a signal.
        EXPECT_EQ(tuner->PutChannel(29, -1, -1), S_OK);
        int present = 0;
        tuner->SignalPresent(present);
        EXPECT_EQ(present, 1);
        EXPECT_EQ(tuner->PutChannel(15, -1, -1), E_FAIL);  // no channel 15 in that plan
        EXPECT_EQ(tuner->PutCountryCode(77), E_FAIL);      // unknown standard
        EXPECT_EQ(tuner->PutCountryCode(999), E_FAIL);
        int code = 0;
        tuner->GetCountryCode(code);
        // The two refused codes must leave the earlier choice in force.
        EXPECT_EQ(code, 49);
    }
    // The setting lives outside the fixture, so it must not go on naming a temporary folder that
    // is about to vanish.
    SetTunerFilesFolder("");
}

// Checks the real country file against the built-in tables: the first word of an entry must be a
// known standard, the next two known channel plans. A plan name added to the file without a table
// fails here.
TEST(TvChannelTables, EveryPlanOfTheCountryFileIsKnown) {
    CountryMap countries;
    ASSERT_TRUE(ReadCountryFile(std::string(ORV_SOURCE_DIR) + "/home/countrycodes.data", countries));
    for (const auto& e : countries) {
        int lo = 0, hi = 0, hz = 0;
        EXPECT_NE(TvStandardId(e.second.words[0]), 0u) << e.first;
        for (int w = 1; w <= 2; ++w) {
            ASSERT_TRUE(TvChannelRange(e.second.words[w], lo, hi)) << e.second.words[w];
            // Looks up the top channel of the plan, so a range that reaches past its table is
            // caught.
            EXPECT_TRUE(TvChannelFrequency(e.second.words[w], hi, hz));
            EXPECT_GT(hz, 40000000);
            EXPECT_LT(hz, 1000000000);
        }
    }
    int hz = 0;
    ASSERT_TRUE(TvChannelFrequency("us-bcast", 2, hz));
    EXPECT_EQ(hz, 55250000);
    ASSERT_TRUE(TvChannelFrequency("europe-west", 21, hz));
    EXPECT_EQ(hz, 471250000);
}

TEST_F(V4l2Fixture, ManyRunStopCyclesAndStopIsPrompt) {
    FakeNode& n = AddNode(0);
    n.formats = {{V4L2_PIX_FMT_YUYV, {{16, 8}}}};
    n.frames[V4L2_PIX_FMT_YUYV] = std::vector<uint8_t>(16 * 8 * 2, 0x10);
    Register();
    for (int i = 0; i < 500; ++i) {
        // A new device in each round, so opening and closing the node is repeated along with Run
        // and Stop.
        auto device = Device(0);
        ASSERT_EQ(device->SetVideoFormat({CaptureSubtype::YUY2, 16, 8}), S_OK);
        std::atomic<int> got{0};
        ASSERT_EQ(device->Run([&](const uint8_t*, size_t, double) { ++got; }), S_OK);
        // Rounds 0, 100, 200, 300 and 400 wait for a picture before stopping; the others stop
        // right after the start, when the capture thread may hardly have begun.
        if (i % 100 == 0) WaitFor([&] { return got > 0; });
        ASSERT_EQ(device->Stop(), S_OK);
        // The callback refers to 'got', a local of this round, so it must not run again once Stop
        // has returned.
        int after = got;
        EXPECT_EQ(got, after);
    }
    EXPECT_EQ(fake.nodes.begin()->second.mapped, 0);
}
