#pragma once

// Large image buffers from the engine's mapping pool.
//
// Frames, their gray and converted copies, score maps and the pictures of the simulated game
// are a few megabytes each and are made and dropped many times a second. On the C heap such
// blocks land between small long-lived ones, and the free holes they leave stay resident: over
// an hour's run tens of megabytes. Through the pool they reuse mappings whose pages are already
// touched (no page faults), and what the pool does not keep goes back to the system at once.

#include <cstddef>

namespace korvane::engine {

// Matrices of at least this many bytes take their buffers from the pool.
inline constexpr std::size_t kPooledImageBytes = std::size_t{1} << 20;
// With glibc, other heap blocks of at least this many bytes get mappings of their own.
inline constexpr std::size_t kMappedHeapBlock = std::size_t{256} << 10;

// Makes the buffers of cv::Mats created from now on with OpenCV's default allocator come from
// the mapping pool when they hold at least kPooledImageBytes; smaller ones, and matrices over
// memory of their own, stay with OpenCV's standard allocator. Matrices made before keep the
// allocator they were made with. With glibc, also keeps every other heap block of at least
// kMappedHeapBlock bytes in a mapping of its own, returned to the system when freed.
// Idempotent and thread-safe; stays for the life of the process.
void pool_large_image_buffers();

// Whether pool_large_image_buffers() has run.
[[nodiscard]] bool large_image_buffers_pooled();

}  // namespace korvane::engine
