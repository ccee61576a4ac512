#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The plain text side of the file player: playlist lines, the audio chunk size and the clock
// texts of "stat". Nothing here touches ffmpeg, so it can be read by a fuzzer on its own.

// The longest path and playlist line, in characters.
inline constexpr int kMaxPlayerPath = 4095;

// True when the path names a playlist: longer than 3 characters, ending in ".m3u" with the
// "m" and the "u" in either case.
bool IsPlaylistPath(const std::string& path);

// The path up to and including its last "/", or empty.
std::string PathFolder(const std::string& path);

// The entries of a playlist text: "#" lines and empty lines skipped, a trailing CR dropped,
// absolute lines ("/..." or a drive letter and ":") unchanged, any other line after folder.
// Reading ends at the end of the text or at a line longer than kMaxPlayerPath.
std::vector<std::string> ReadPlaylist(std::istream& in, const std::string& folder);

// Bytes of one channel's 16-bit samples during one video frame of num/den frames a second;
// an unknown rate counts as 25 frames a second. Kept between 512 (else 1/25 s) and 192000.
int AudioChunkSize(int num, int den, int rate, int bytesPerSample);

// "H:MM:SS" of whole seconds; hours are not padded.
std::string FormatPlayerClock(int64_t seconds);
