#include "engine/base/FfmpegLog.h"

#include "engine/base/CLogger.h"
#include "engine/base/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int64_t kKindPeriodMicros = 60LL * 1000000;
// Bounds what one flood of distinct kinds can hold; past it, kinds older than the period go.
constexpr size_t kMaxKinds = 1024;
// Lines of one kind written to the log per period: enough for the reasons of a playlist's
// entries, while a source failing for hours does not fill the disk.
constexpr int kLoggedPerKind = 100;
// A line longer than this is cut; FFmpeg's own lines are far shorter.
constexpr size_t kMaxLineBytes = 4096;

std::atomic<FfmpegTerminalSink> g_sink{nullptr};
std::atomic<CLogger*> g_logger{nullptr};
std::once_flag g_installOnce;

// A kind's two budgets, each counted in windows of kKindPeriodMicros.
struct KindState {
    int64_t shownAt = INT64_MIN / 2;  // process clock, microseconds; long ago
    int heldBack = 0;                 // errors not shown since
    int64_t logWindowStart = 0;
    int logged = 0;       // lines logged in the window
    int logHeldBack = 0;  // lines not logged in the window
    int64_t lastSeen = 0;
};
// Never destroyed: FFmpeg's threads may still log while the process ends.
std::mutex& g_kindsMutex = *new std::mutex;
std::unordered_map<std::string, KindState>& g_kinds = *new std::unordered_map<std::string, KindState>;

// One thread's line being assembled from av_log pieces that lack a newline.
struct PendingLine {
    std::string text;
    std::string kind;
    int level = AV_LOG_QUIET;
    int printPrefix = 1;  // av_log_format_line2's state: a new line starts with the context's name
};
thread_local PendingLine t_line;

int LoggerLevel(int avLevel) {
    if (avLevel <= AV_LOG_FATAL) return LOGLEVEL_FATAL;
    if (avLevel <= AV_LOG_ERROR) return LOGLEVEL_WARNING;
    if (avLevel <= AV_LOG_WARNING) return LOGLEVEL_INFO;
    if (avLevel <= AV_LOG_INFO) return LOGLEVEL_NOTICE;
    return LOGLEVEL_DEBUG;
}

const char* ContextName(void* avcl) {
    if (avcl == nullptr) return "";
    const AVClass* cls = *static_cast<const AVClass**>(avcl);
    if (cls == nullptr) return "";
    const char* name = cls->item_name ? cls->item_name(avcl) : cls->class_name;
    return name ? name : "";
}

void ToTerminal(const std::string& line) {
    FfmpegTerminalSink sink = g_sink.load();
    if (sink != nullptr && sink(line)) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

// What becomes of one line of a kind: logged or not, shown or not, each with the count of the
// kind's lines held back before it.
struct Verdict {
    bool log = false;
    int logHeldBack = 0;
    bool show = false;
    int heldBack = 0;
};

Verdict Judge(const std::string& kind, bool error) {
    const int64_t now = CClock::Get().MonotonicMicros();
    Verdict v;
    std::lock_guard<std::mutex> lock(g_kindsMutex);
    auto it = g_kinds.find(kind);
    if (it == g_kinds.end()) {
        if (g_kinds.size() >= kMaxKinds) {
            std::erase_if(g_kinds, [now](const auto& k) { return now - k.second.lastSeen >= kKindPeriodMicros; });
            // Still full of fresh kinds: the line is logged, but the table does not grow.
            if (g_kinds.size() >= kMaxKinds) {
                v.log = true;
                return v;
            }
        }
        it = g_kinds.emplace(kind, KindState{}).first;
        it->second.logWindowStart = now;
    }
    KindState& k = it->second;
    k.lastSeen = now;
    if (now - k.logWindowStart >= kKindPeriodMicros) {
        v.logHeldBack = k.logHeldBack;
        k.logWindowStart = now;
        k.logged = 0;
        k.logHeldBack = 0;
    }
    if (k.logged < kLoggedPerKind) {
        v.log = true;
        ++k.logged;
    } else {
        ++k.logHeldBack;
    }
    if (!error) return v;
    if (now - k.shownAt < kKindPeriodMicros) {
        ++k.heldBack;
        return v;
    }
    v.show = true;
    v.heldBack = k.heldBack;
    k.shownAt = now;
    k.heldBack = 0;
    return v;
}

std::string WithHeldBack(std::string text, int heldBack) {
    if (heldBack > 0) text += " (and " + std::to_string(heldBack) + " more like it in the last minute)";
    return text;
}

void EmitLine(const PendingLine& line) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    text.insert(0, "ffmpeg: ");
    const Verdict v = Judge(line.kind, line.level <= AV_LOG_ERROR);
    if (v.log) {
        CLogger* logger = g_logger.load();
        (logger ? *logger : CLogger::Instance()).Log(WithHeldBack(text, v.logHeldBack), LoggerLevel(line.level));
    }
    if (v.show) ToTerminal(WithHeldBack(text, v.heldBack));
}

void Callback(void* avcl, int level, const char* fmt, va_list args) {
    // The level test FFmpeg's own writer makes.
    if (level > av_log_get_level() || fmt == nullptr) return;
    PendingLine& line = t_line;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, fmt, copy, piece, sizeof(piece), &line.printPrefix);
    va_end(copy);
    if (line.text.empty()) {
        line.kind = std::string(ContextName(avcl)) + "|" + fmt;
        line.level = level;
    } else {
        line.level = std::min(line.level, level);
    }
    line.text.append(piece, std::min(std::char_traits<char>::length(piece), kMaxLineBytes - line.text.size()));
    const bool ended = !line.text.empty() && line.text.back() == '\n';
    if (!ended && line.text.size() < kMaxLineBytes) return;
    EmitLine(line);
    line.text.clear();
    line.kind.clear();
    line.level = AV_LOG_QUIET;
    // A cut line continues as a new one.
    line.printPrefix = 1;
}

}  // namespace

void InstallFfmpegLog() {
    std::call_once(g_installOnce, [] { av_log_set_callback(&Callback); });
}

void SetFfmpegLogTerminal(FfmpegTerminalSink sink) { g_sink.store(sink); }

void SetFfmpegLogLogger(CLogger* logger) { g_logger.store(logger); }

void ResetFfmpegLogKinds() {
    std::lock_guard<std::mutex> lock(g_kindsMutex);
    g_kinds.clear();
}
