#include "engine/base/FfmpegLog.h"

#include "engine/base/CLogger.h"
#include "engine/base/Clock.h"

#include <algorithm>
#include <atomic>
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
// A line longer than this is cut; FFmpeg's own lines are far shorter.
constexpr size_t kMaxLineBytes = 4096;

std::atomic<FfmpegTerminalSink> g_sink{nullptr};
std::atomic<CLogger*> g_logger{nullptr};
std::once_flag g_installOnce;

struct KindState {
    int64_t shownAt = 0;  // process clock, microseconds
    int heldBack = 0;     // errors of this kind not shown since
};
std::mutex g_kindsMutex;
std::unordered_map<std::string, KindState> g_kinds;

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

// True when an error of this kind may be shown now; heldBack gets how many were not shown since.
bool MayShow(const std::string& kind, int& heldBack) {
    const int64_t now = CClock::Get().MonotonicMicros();
    std::lock_guard<std::mutex> lock(g_kindsMutex);
    auto it = g_kinds.find(kind);
    if (it == g_kinds.end()) {
        if (g_kinds.size() >= kMaxKinds) {
            std::erase_if(g_kinds, [now](const auto& k) { return now - k.second.shownAt >= kKindPeriodMicros; });
            // Still full of fresh kinds: this one is held back rather than the table growing.
            if (g_kinds.size() >= kMaxKinds) return false;
        }
        g_kinds.emplace(kind, KindState{now, 0});
        heldBack = 0;
        return true;
    }
    if (now - it->second.shownAt < kKindPeriodMicros) {
        ++it->second.heldBack;
        return false;
    }
    heldBack = it->second.heldBack;
    it->second = KindState{now, 0};
    return true;
}

void EmitLine(const PendingLine& line) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    text.insert(0, "ffmpeg: ");
    CLogger* logger = g_logger.load();
    (logger ? *logger : CLogger::Instance()).Log(text, LoggerLevel(line.level));
    if (line.level > AV_LOG_ERROR) return;
    int heldBack = 0;
    if (!MayShow(line.kind, heldBack)) return;
    if (heldBack > 0) text += " (" + std::to_string(heldBack) + " more like it in the last minute are in the log)";
    ToTerminal(text);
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
