#pragma once
// File steps shared by the writer and the reader of our MP4 layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMp4File;
struct Mp4Track;

// Writes all n bytes at offset; false with the reason (and how much was taken in *done).
bool Mp4WriteFully(int fd, uint64_t offset, const void* p, size_t n, std::string* error, uint64_t* done);
// Opens a regular file of its own name only (no symbolic link followed, a FIFO without a reader does
// not block); -1 with the reason.
int Mp4OpenRegular(const std::string& name, int flags, std::string* error);
// The test hook of CMp4File, called before each step that changes the disk.
void Mp4Step(const char* step);
// The write hook of CMp4File, called before each write of a change made in place.
void Mp4InPlaceWrite(int fd, uint64_t offset, const void* p, size_t n);

// Builders of our own boxes, for the movie box of a changed file.
void Mp4WriteNewTrak(std::vector<uint8_t>& out, const Mp4Track& t, uint32_t movieScale, int64_t shift, bool co64);
void Mp4WriteIods(std::vector<uint8_t>& out, const CMp4File& f);
void Mp4WriteMovieHnti(std::vector<uint8_t>& out, const std::string& sdp);
