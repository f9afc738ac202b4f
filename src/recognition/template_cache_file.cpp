/*
 * Stores template images in one binary file and reads them back, either all at once or as an index
 * of offsets from which single images are loaded later. The layout is magic, version, entry count,
 * the entries (path, scale text, dimensions, packed pixels) and a checksum of everything before
 * it, with integers least significant byte first. Writers fill a temporary file and rename it.
 * Both readers apply the writer's limits and return nothing unless the checksum holds. An index is
 * good only for the unchanged file, which its stamp of size and write time tells.
 */
#include "recognition/template_cache_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "support/file_system.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The integer stored in the sizeof(T) bytes at `raw`, least significant byte first.
template <typename T>
T little_endian(const char* raw) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte passes through unsigned char because a signed char of 0x80 or more would set
        // all the higher bits. The bytes 01 02 00 00 give 0x0201 = 513.
        u |= static_cast<U>(static_cast<unsigned char>(raw[i])) << (8 * i);
    }
    return static_cast<T>(u);
}

constexpr std::array<char, 8> kMagic{'K', 'V', 'T', 'P', 'L', 'C', 'v', '1'};
// The writer and both readers apply these caps, so a file that was written can be read, and a
// wrong length field cannot ask for a huge string.
constexpr std::uint32_t kMaxPathLength = 4096;
constexpr std::uint32_t kMaxScaleTextLength = 32;
// Magic, version and count make 20 bytes; with the trailer, a file without entries has 28.
constexpr std::size_t kHeaderSize = 8 + 4 + 8;
constexpr std::size_t kTrailerSize = 8;
// The write buffer of a cache file.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// The smallest entry: both lengths, three dimensions, the byte count and one pixel byte.
constexpr std::size_t kMinEntrySize = 4 + 4 + 12 + 8 + 1;

}  // namespace

// The checksum does not depend on how the bytes are split over calls, because an incomplete word
// waits in pending_. With eight-byte words, a call of 5 bytes leaves 5 waiting; a next call of 6
// gives 3 of them to complete the word, which is mixed, and leaves 3 waiting.
void TemplateCacheChecksum::add(const char* data, std::size_t size) {
    if (size == 0) {
        return;  // `data` may be null then
    }
    total_ += size;
    if (pending_size_ > 0) {
        const std::size_t take = std::min(size, kWord - pending_size_);
        std::memcpy(pending_.data() + pending_size_, data, take);
        pending_size_ += take;
        data += take;
        size -= take;
        if (pending_size_ < kWord) {
            return;
        }
        mix(load(pending_.data()));
        pending_size_ = 0;
    }
    for (; size >= kWord; data += kWord, size -= kWord) {
        // Whole words are mixed directly from the caller's bytes, which need no alignment since
        // load copies them.
        mix(load(data));
    }
    std::memcpy(pending_.data(), data, size);
    pending_size_ = size;
}

std::uint64_t TemplateCacheChecksum::value() const {
    // The closing steps work on a copy, so the sum can be asked for at any point and more bytes
    // added afterwards.
    TemplateCacheChecksum last = *this;
    std::array<char, kWord> tail{};
    std::memcpy(tail.data(), pending_.data(), pending_size_);
    last.mix(load(tail.data()));
    // The tail is padded with zeros, so inputs that differ only by a trailing zero byte can give
    // the same last word; the total length tells them apart.
    last.mix(total_);
    return last.hash_;
}

// The word has the same value on machines of either byte order, so a cache file's checksum does
// not depend on where it was written.
std::uint64_t TemplateCacheChecksum::load(const char* raw) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t word = 0;
        std::memcpy(&word, raw, sizeof word);
        return word;
    } else {
        return little_endian<std::uint64_t>(raw);
    }
}

void TemplateCacheChecksum::mix(std::uint64_t word) {
    // The unsigned product wraps by definition. Multiplying carries changes only towards the high
    // bits, and the shift below brings them back down. Both steps can be inverted, so two
    // different states never become one by mixing in the same word.
    hash_ = (hash_ ^ word) * 0x100000001B3ull;
    hash_ ^= hash_ >> 29;
}

std::uint64_t template_cache_checksum(std::string_view bytes) {
    TemplateCacheChecksum sum;
    sum.add(bytes.data(), bytes.size());
    return sum.value();
}

namespace {

// Writes to a stream while folding every byte into the checksum. The bytes are gathered in
// a buffer of its own and go out a megabyte at a time: the images come row by row, and the
// stream passes every piece of a kilobyte or more straight to the system, one call per row.
class ChecksumWriter {
  public:
    explicit ChecksumWriter(std::ostream& out) : out_(out) { buffer_.reserve(kWriteBuffer); }
    void bytes(const char* data, std::size_t size) {
        // Hashing on entry keeps the checksum in stream order, however the bytes are gathered
        // afterwards.
        hash_.add(data, size);
        // The buffer goes out before it would outgrow its reserved size: with 1,000,000 bytes
        // gathered, a piece of 50,000 would pass 1,048,576, so the flush comes first. It also
        // precedes a large piece written directly, which would otherwise overtake the gathered
        // bytes.
        if (buffer_.size() + size > kWriteBuffer) {
            flush();
        }
        if (size >= kWriteBuffer) {
            out_.write(data, static_cast<std::streamsize>(size));
        } else {
            buffer_.insert(buffer_.end(), data, data + size);
        }
    }
    // Hands what is gathered to the stream.
    void flush() {
        // A failed write is not reported here; it stays in the stream's state, which is tested
        // once at the end.
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }
    template <typename T>
    void integer(T value) {
        char buf[sizeof(T)];
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // This is the inverse of little_endian: 513 as a 32-bit value becomes 01 02 00 00.
            buf[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
        }
        bytes(buf, sizeof(T));
    }
    std::uint64_t hash() const { return hash_.value(); }

  private:
    std::ostream& out_;
    TemplateCacheChecksum hash_;
    std::vector<char> buffer_;
};

// A cursor over bytes owned by someone else. The pieces it hands out are views, so those bytes
// must outlive them. A failed read leaves the position and the output unchanged.
class Reader {
  public:
    Reader(std::string_view data) : data_(data) {}
    std::size_t remaining() const { return data_.size() - pos_; }
    bool take(std::size_t n, std::string_view& out) {
        // Comparing with what is left, instead of adding n to the position, cannot overflow for a
        // huge n.
        if (n > remaining()) {
            return false;
        }
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    template <typename T>
    bool integer(T& value) {
        std::string_view raw;
        if (!take(sizeof(T), raw)) {
            return false;
        }
        value = little_endian<T>(raw.data());
        return true;
    }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

fs::path temp_path_for(const fs::path& path) {
    fs::path tmp = path;
    // The suffix is added to the full name, so the file lies in the same directory and the rename
    // stays within one file system.
    tmp += ".tmp";
    return tmp;
}

bool rename_into_place(const fs::path& tmp, const fs::path& path, std::string& error) {
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        // The message is taken before the removal, which reuses ec. A failure to remove the
        // temporary file is ignored.
        error = ec.message() + ": '" + path_to_utf8(path) + "'";
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

bool write_file_atomically(const fs::path& path, std::string_view bytes, std::string& error) {
    const fs::path tmp = temp_path_for(path);
    {
        // The inner block closes the stream before the rename, because Windows refuses to rename a
        // file that is still open this way.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = std::string(std::strerror(errno)) + ": '" + path_to_utf8(tmp) + "'";
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing brings errors of buffered bytes to light now; the destructor would swallow them
        // and a short file would be renamed into place.
        out.flush();
        if (!out) {
            error = "write failed: '" + path_to_utf8(tmp) + "'";
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    return rename_into_place(tmp, path, error);
}

bool write_template_cache_file(const fs::path& path, const std::vector<TemplateCacheEntry>& entries,
                               std::string& error) {
    return write_template_cache_file(
        path, entries.size(), [&](std::size_t i) { return entries[i]; }, error);
}

// Entries are asked for one at a time in rising order, so only the current one has to be in memory
// and the producer can make each image when its turn comes. A failure ends the calls, removes the
// temporary file and leaves an existing cache file as it was.
bool write_template_cache_file(const fs::path& path, std::size_t count,
                               const std::function<TemplateCacheEntry(std::size_t)>& produce,
                               std::string& error) {
    const fs::path tmp = temp_path_for(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = std::string(std::strerror(errno)) + ": '" + path_to_utf8(tmp) + "'";
            return false;
        }
        auto fail = [&](std::string text) {
            error = std::move(text);
            // Closed first, for the same reason as before a rename: an open file cannot be removed
            // on Windows.
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        };
        ChecksumWriter w(out);
        w.bytes(kMagic.data(), kMagic.size());
        w.integer<std::uint32_t>(kTemplateCacheVersion);
        // The count is written before any entry exists, so an unusable entry cannot simply be left
        // out; it fails the whole write.
        w.integer<std::uint64_t>(count);
        for (std::size_t i = 0; i < count; ++i) {
            const TemplateCacheEntry e = produce(i);
            // The null test comes first because the others look into the image. Eight-bit depth
            // with one to four channels is exactly what the readers accept.
            if (!e.image || e.image->depth() != CV_8U || e.image->channels() < 1 ||
                e.image->channels() > 4 || e.image->empty() ||
                e.relative_path.size() > kMaxPathLength ||
                e.scale_text.size() > kMaxScaleTextLength) {
                return fail("cannot store template " + e.relative_path + " @ " + e.scale_text);
            }
            const cv::Mat& m = *e.image;
            w.integer<std::uint32_t>(static_cast<std::uint32_t>(e.relative_path.size()));
            w.bytes(e.relative_path.data(), e.relative_path.size());
            w.integer<std::uint32_t>(static_cast<std::uint32_t>(e.scale_text.size()));
            w.bytes(e.scale_text.data(), e.scale_text.size());
            w.integer<std::int32_t>(m.rows);
            w.integer<std::int32_t>(m.cols);
            w.integer<std::int32_t>(m.type());
            // Rows are written one by one because the image may be a view with a gap after each
            // row, while the file holds them packed. A BGR image 200 wide and 50 high has
            // row_bytes = 600 and a byte count of 30000.
            const std::size_t row_bytes = static_cast<std::size_t>(m.cols) * m.elemSize();
            w.integer<std::uint64_t>(row_bytes * static_cast<std::size_t>(m.rows));
            for (int r = 0; r < m.rows; ++r) {
                w.bytes(reinterpret_cast<const char*>(m.ptr(r)), row_bytes);
            }
        }
        // The gathered body must reach the stream before the trailer, which is written past the
        // writer so that the checksum does not include itself.
        w.flush();
        const std::uint64_t hash = w.hash();
        char buf[8];
        for (int i = 0; i < 8; ++i) {
            buf[i] = static_cast<char>((hash >> (8 * i)) & 0xFF);
        }
        out.write(buf, 8);
        out.flush();
        // A stream keeps its failure, so this one test covers every write above.
        if (!out) {
            return fail("write failed: '" + path_to_utf8(tmp) + "'");
        }
    }
    return rename_into_place(tmp, path, error);
}

std::optional<FileTemplateCache> parse_template_cache(std::string_view bytes, std::string& error) {
    // The size test protects both the comparison of the magic and the subtraction of the trailer
    // size below.
    if (bytes.size() < kHeaderSize + kTrailerSize ||
        std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        error = "not a template cache file";
        return std::nullopt;
    }
    // The magic belongs to the body because the writer hashed it too.
    const std::string_view body = bytes.substr(0, bytes.size() - kTrailerSize);
    {
        Reader trailer(bytes.substr(bytes.size() - kTrailerSize));
        std::uint64_t stored = 0;
        trailer.integer(stored);
        // The checksum is compared before any count or length is used, so damage is reported as
        // such and not as an odd version or a malformed entry.
        if (stored != template_cache_checksum(body)) {
            error = "template cache checksum mismatch (damaged or truncated file)";
            return std::nullopt;
        }
    }
    Reader r(body.substr(kMagic.size()));
    std::uint32_t version = 0;
    std::uint64_t count = 0;
    // The results can be ignored: the size test above guarantees the 12 bytes of version and
    // count.
    r.integer(version);
    r.integer(count);
    if (version != kTemplateCacheVersion) {
        error = "unsupported template cache version " + std::to_string(version);
        return std::nullopt;
    }
    // Dividing avoids a product that could wrap for a huge count. An entry takes at least 29
    // bytes, so 290 remaining bytes allow a count of 10 at most.
    if (count > r.remaining() / kMinEntrySize) {
        error = "template cache entry count " + std::to_string(count) + " exceeds the file";
        return std::nullopt;
    }
    FileTemplateCache cache;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string bad = "template cache entry " + std::to_string(i) + " is malformed";
        std::uint32_t path_len = 0;
        std::string_view path;
        std::uint32_t scale_len = 0;
        std::string_view scale;
        std::int32_t rows = 0, cols = 0, type = 0;
        std::uint64_t data_len = 0;
        // The order within the condition matters: each length is read, then held to its cap, and
        // only then used to take the text.
        if (!r.integer(path_len) || path_len > kMaxPathLength || !r.take(path_len, path) ||
            !r.integer(scale_len) || scale_len > kMaxScaleTextLength || !r.take(scale_len, scale) ||
            !r.integer(rows) || !r.integer(cols) || !r.integer(type) || !r.integer(data_len)) {
            error = bad;
            return std::nullopt;
        }
        const bool type_ok =
            type == CV_8UC1 || type == CV_8UC2 || type == CV_8UC3 || type == CV_8UC4;
        if (!type_ok || rows <= 0 || cols <= 0) {
            error = bad;
            return std::nullopt;
        }
        const std::uint64_t channels = static_cast<std::uint64_t>(CV_MAT_CN(type));
        // rows and cols are below 2^31, so the product fits in 64 bits.
        const std::uint64_t expected =
            static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * channels;
        std::string_view pixels;
        // The length is compared as a 64-bit number before take() receives it as size_t, which may
        // be narrower.
        if (data_len != expected || data_len > r.remaining() || !r.take(data_len, pixels)) {
            error = bad;
            return std::nullopt;
        }
        cv::Mat image(rows, cols, type);
        // A newly made image has no gaps between rows, so one copy fills it. It owns its pixels,
        // and the file's bytes can be freed after parsing.
        std::memcpy(image.data, pixels.data(), pixels.size());
        // If path and scale occur twice, the later entry replaces the earlier one; the index
        // reader does the same.
        cache[std::string(path)][std::string(scale)] = std::make_shared<const cv::Mat>(image);
    }
    // Bytes left over mean that the count and the entries disagree, so the whole file is refused.
    if (r.remaining() != 0) {
        error = "template cache has trailing bytes";
        return std::nullopt;
    }
    return cache;
}

namespace {

// Opens `path` for reading into `in` and tells the file's size; none, with `error`, when
// either fails.
std::optional<std::uintmax_t> open_for_reading(const fs::path& path, std::ifstream& in,
                                               std::string& error) {
    in.open(path, std::ios::binary);
    if (!in) {
        error = std::string(std::strerror(errno)) + ": '" + path_to_utf8(path) + "'";
        return std::nullopt;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        error = ec.message() + ": '" + path_to_utf8(path) + "'";
        return std::nullopt;
    }
    return size;
}

}  // namespace

std::optional<FileTemplateCache> read_template_cache_file(const fs::path& path,
                                                          std::string& error) {
    std::ifstream in;
    const std::optional<std::uintmax_t> opened = open_for_reading(path, in, error);
    if (!opened) {
        return std::nullopt;
    }
    const std::uintmax_t size = *opened;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The size was asked before reading, so a file that shrank in between shows up here.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        error = "short read: '" + path_to_utf8(path) + "'";
        return std::nullopt;
    }
    return parse_template_cache(bytes, error);
}

bool template_meta_matches(std::string_view text, const TemplateMeta& fresh) {
    // With exceptions switched off, text that is not JSON comes back as a discarded value. Equal
    // sizes here, together with finding each fresh name below, prove that both sides hold the same
    // set of names, so a removed template is noticed as well as a new one.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != fresh.size()) {
        return false;
    }
    for (const auto& [rel, e] : fresh) {
        const auto it = parsed.find(rel);
        if (it == parsed.end() || !it->is_object() || it->size() != 2) {
            return false;
        }
        const auto mtime = it->find("mtime");
        const auto size = it->find("size");
        // The time is compared exactly; the smallest difference counts as a change.
        if (mtime == it->end() || size == it->end() || !mtime->is_number() || !size->is_number() ||
            mtime->get<double>() != e.mtime) {
            return false;
        }
        // Integers are compared as integers because a double is not exact above 2^53. Unsigned is
        // asked first, since is_number_integer is true for it too. A negative size is ruled out
        // before the cast, which would turn -1 into a huge value; a size written as 1024.0 still
        // matches 1024.
        const bool size_equal =
            size->is_number_unsigned() ? size->get<std::uint64_t>() == e.size
            : size->is_number_integer()
                ? size->get<std::int64_t>() >= 0 &&
                      static_cast<std::uint64_t>(size->get<std::int64_t>()) == e.size
                : size->get<double>() == static_cast<double>(e.size);
        if (!size_equal) {
            return false;
        }
    }
    return true;
}

namespace {

// Reads a file front to back in chunks while folding every byte of the body (all but the
// trailer) into the checksum.
class ChunkReader {
  public:
    ChunkReader(std::istream& in, std::uint64_t body) : in_(in), body_(body) {}
    std::uint64_t remaining() const { return body_ - pos_; }
    std::uint64_t position() const { return pos_; }
    bool read(char* out, std::size_t n) {
        // The limit is the end of the body, so the trailer can be neither read nor hashed through
        // this class.
        if (n > remaining()) {
            return false;
        }
        in_.read(out, static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in_.gcount()) != n) {
            return false;
        }
        hash_.add(out, n);
        pos_ += n;
        return true;
    }
    template <typename T>
    bool integer(T& value) {
        char raw[sizeof(T)];
        if (!read(raw, sizeof(T))) {
            return false;
        }
        value = little_endian<T>(raw);
        return true;
    }
    // The bytes are read and not jumped over because the checksum needs each of them. Skipping two
    // and a half megabytes takes two full chunks and a half one, all through the same buffer.
    bool skip(std::uint64_t n) {
        while (n > 0) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk));
            if (!read(chunk_.data(), part)) {
                return false;
            }
            n -= part;
        }
        return true;
    }
    // Reads what is left of the body; false when the file ends early.
    bool finish() { return skip(remaining()); }
    std::uint64_t hash() const { return hash_.value(); }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::istream& in_;
    std::uint64_t body_;
    std::uint64_t pos_ = 0;
    TemplateCacheChecksum hash_;
    std::vector<char> chunk_ = std::vector<char>(kChunk);
};

}  // namespace

// Takes the size and write time that identify one state of the file; none when either cannot be
// had, for instance because the file does not exist.
std::optional<CacheFileStamp> cache_file_stamp(const fs::path& path) {
    std::error_code ec;
    CacheFileStamp stamp;
    stamp.path = path;
    stamp.size = fs::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    stamp.written = fs::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return stamp;
}

std::optional<FileTemplateIndex> read_template_cache_index(const fs::path& path,
                                                           std::string& error) {
    std::ifstream in;
    const std::optional<std::uintmax_t> opened = open_for_reading(path, in, error);
    if (!opened) {
        return std::nullopt;
    }
    const std::uintmax_t size = *opened;
    std::array<char, 8> magic{};
    if (size < kHeaderSize + kTrailerSize || !in.read(magic.data(), magic.size()) ||
        magic != kMagic) {
        // Separates a failed read from a file that is too small or starts with other bytes. The
        // size is tested again because for a small file no read took place and gcount() says
        // nothing.
        if (size >= kHeaderSize + kTrailerSize && in.gcount() != static_cast<long>(magic.size())) {
            error = "short read: '" + path_to_utf8(path) + "'";
        } else {
            error = "not a template cache file";
        }
        return std::nullopt;
    }
    // Going back to the start lets the reader hash the magic as the writer did, and makes its
    // position equal to the offset in the file.
    in.seekg(0);
    ChunkReader r(in, size - kTrailerSize);
    r.skip(kMagic.size());
    // Structure faults are reported only when the checksum holds, as the byte parser does.
    std::string fault;
    FileTemplateIndex index;
    std::uint32_t version = 0;
    std::uint64_t count = 0;
    // A failed read is not tested here: the stream stays failed, and finish() reports it below.
    r.integer(version);
    r.integer(count);
    // A fault is only noted and the entry loop passed over, since the rest of the file must still
    // be read for the checksum.
    if (version != kTemplateCacheVersion) {
        fault = "unsupported template cache version " + std::to_string(version);
    } else if (count > r.remaining() / kMinEntrySize) {
        fault = "template cache entry count " + std::to_string(count) + " exceeds the file";
    }
    std::string text;
    for (std::uint64_t i = 0; fault.empty() && i < count; ++i) {
        const std::string bad = "template cache entry " + std::to_string(i) + " is malformed";
        std::uint32_t path_len = 0;
        std::uint32_t scale_len = 0;
        std::string rel;
        std::string scale;
        std::int32_t rows = 0, cols = 0, type = 0;
        std::uint64_t data_len = 0;
        auto take = [&](std::uint32_t n, std::string& out) {
            if (n > r.remaining()) {
                return false;
            }
            out.resize(n);
            return r.read(out.data(), n);
        };
        if (!r.integer(path_len) || path_len > kMaxPathLength || !take(path_len, rel) ||
            !r.integer(scale_len) || scale_len > kMaxScaleTextLength || !take(scale_len, scale) ||
            !r.integer(rows) || !r.integer(cols) || !r.integer(type) || !r.integer(data_len)) {
            fault = bad;
            break;
        }
        const bool type_ok =
            type == CV_8UC1 || type == CV_8UC2 || type == CV_8UC3 || type == CV_8UC4;
        if (!type_ok || rows <= 0 || cols <= 0) {
            fault = bad;
            break;
        }
        const std::uint64_t channels = static_cast<std::uint64_t>(CV_MAT_CN(type));
        const std::uint64_t expected =
            static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * channels;
        // Taken before the pixels are skipped, this is where they begin in the file. For a first
        // entry with a path of 5 bytes and a scale text of 3 it is 20 + 4 + 5 + 4 + 3 + 12 + 8 =
        // 56.
        const std::uint64_t offset = r.position();
        if (data_len != expected || data_len > r.remaining() || !r.skip(data_len)) {
            fault = bad;
            break;
        }
        index[rel][scale] = CachedTemplateRef{offset, rows, cols, type};
    }
    if (fault.empty() && r.remaining() != 0) {
        fault = "template cache has trailing bytes";
    }
    char trailer[kTrailerSize];
    // After a fault, finish() reads the unparsed rest of the body, which leaves the stream at the
    // trailer.
    if (!r.finish() || !in.read(trailer, kTrailerSize)) {
        error = "short read: '" + path_to_utf8(path) + "'";
        return std::nullopt;
    }
    std::uint64_t stored = 0;
    for (std::size_t i = 0; i < kTrailerSize; ++i) {
        stored |= static_cast<std::uint64_t>(static_cast<unsigned char>(trailer[i])) << (8 * i);
    }
    // This test precedes the noted fault, so a damaged file gets the same message here as from
    // parse_template_cache.
    if (stored != r.hash()) {
        error = "template cache checksum mismatch (damaged or truncated file)";
        return std::nullopt;
    }
    if (!fault.empty()) {
        error = fault;
        return std::nullopt;
    }
    return index;
}

// Loads one image through its index entry, or gives null when the file is gone, changed or too
// short. The pixels are not checksummed again: the index was made from a file whose checksum held,
// and the stamp ties the offset to that state.
ImagePtr read_cached_template(const CacheFileStamp& stamp, const CachedTemplateRef& ref) {
    const std::optional<CacheFileStamp> now = cache_file_stamp(stamp.path);
    // After a rewrite the same offset could lie in the middle of another image, so any difference
    // makes the entry useless.
    if (!now || now->size != stamp.size || now->written != stamp.written) {
        return nullptr;
    }
    std::ifstream in(stamp.path, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    cv::Mat image(ref.rows, ref.cols, ref.type);
    const std::size_t bytes = image.total() * image.elemSize();
    if (ref.offset + bytes > stamp.size) {
        return nullptr;
    }
    in.seekg(static_cast<std::streamoff>(ref.offset));
    // The pixels are packed in the file and the new image has no row gaps, so a single read fills
    // it.
    in.read(reinterpret_cast<char*>(image.data), static_cast<std::streamsize>(bytes));
    if (static_cast<std::size_t>(in.gcount()) != bytes) {
        return nullptr;
    }
    // Moving hands over the image header and its pixel buffer without copying the pixels.
    return std::make_shared<const cv::Mat>(std::move(image));
}

}  // namespace korvane
