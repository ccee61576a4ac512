/*
 * Opens a Kel stream file, picks the format object whose version magic stands in the first 64
 * bytes, and passes the record calls on to it. OpenStream checks the file and calls DetectFormat,
 * which reads the header through that object and keeps the offset of the first record. ReadRecord
 * then refills one shared buffer, and Close drops format, file and buffer together.
 */
#include "kelstream/KelReader.h"

#include "kelstream/CMediaFormatKelV1_1.h"
#include "kelstream/CMediaFormatKelV2_0.h"
#include "kelstream/CMediaFormatKelV2_1.h"
#include "kelstream/KelStreamFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The header holds zero bytes, so the magic is searched as binary data.
bool Contains(const uint8_t* data, size_t size, const char* magic) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(magic);
    // The end of the range stands for no match. The length is KEL_MAGIC_SIZE, so the string's
    // terminator is not searched for.
    return std::search(data, data + size, m, m + KEL_MAGIC_SIZE) != data + size;
}
}  // namespace

KelReader::~KelReader() { Close(); }

bool KelReader::OpenStream(const std::string& path, StreamInfo& info) {
    Close();
    m_openError.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        m_openError = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so the file checked is the file
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_openError = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        ::close(fd);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose ends both; on failure it still has to
    // be closed here.
    m_file = ::fdopen(fd, "rb");
    if (m_file == nullptr) {
        m_openError = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!DetectFormat(info)) {
        m_openError = "it is not a Kel stream file";
        return false;
    }
    return true;
}

bool KelReader::DetectFormat(StreamInfo& info) {
    if (m_file == nullptr) return false;
    m_format.reset();
    std::fseek(m_file, 0, SEEK_END);
    m_fileSize = std::ftell(m_file);
    std::rewind(m_file);
    uint8_t head[64];
    // No version is tried on a file under 64 bytes, so a 1.1 header of 56 bytes plus 4 of text
    // opens only with more data behind it.
    if (std::fread(head, 1, sizeof(head), m_file) != sizeof(head)) {
        Close();
        return false;
    }
    std::rewind(m_file);
    if (Contains(head, sizeof(head), KEL_MAGIC_V1_1))
        m_format = std::make_unique<CMediaFormatKelV1_1>(m_file);
    else if (Contains(head, sizeof(head), KEL_MAGIC_V2_0))
        m_format = std::make_unique<CMediaFormatKelV2_0>(m_file);
    else if (Contains(head, sizeof(head), KEL_MAGIC_V2_1))
        m_format = std::make_unique<CMediaFormatKelV2_1>(m_file);
    else
        return false;
    info.Clear();
    if (!m_format->ReadHeader(info)) return false;
    // Kept for RewindToData, which seeks here to start again at the first record.
    m_dataOffset = info.headerLength;
    return true;
}

bool KelReader::ReadRecord(const uint8_t** record, uint32_t* length, int* headerSize) {
    if (m_format == nullptr) return false;
    uint32_t len = 0;
    int hs = -1;
    if (!m_format->ReadRecord(m_record, len, hs)) return false;
    if (record) *record = m_record.data();
    if (length) *length = len;
    if (headerSize) *headerSize = hs;
    return true;
}

bool KelReader::ParseRecordHeader(const uint8_t* record, size_t available, int* kind, int* codecId, int* count,
                                  int64_t* time) {
    if (m_format == nullptr) return false;
    int k = 0, c = 0, n = 0;
    int64_t t = 0;
    if (!m_format->ParseRecordHeader(record, available, k, c, n, t)) return false;
    if (kind) *kind = k;
    if (codecId) *codecId = c;
    if (count) *count = n;
    if (time) *time = t;
    return true;
}

bool KelReader::RewindToData() {
    if (m_file == nullptr) return false;
    return std::fseek(m_file, m_dataOffset, SEEK_SET) == 0;
}

void KelReader::Close() {
    // The format was built on m_file, so it goes before the file is closed.
    m_format.reset();
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_record.clear();
    m_record.shrink_to_fit();
    m_dataOffset = 0;
    m_fileSize = 0;
}
