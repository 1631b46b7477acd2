// Counts the copies of a byte string in this process's writable memory, live
// or freed: heap, stacks and anonymous mappings, read through /proc/self/mem so
// that freed (and, under ASan, poisoned) memory is read as it lies.
//
// The needle and the read buffer live in mappings of their own, left out of the
// scan, so that the search counts neither the pattern nor its own reads.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace memscan {

// A page-backed buffer outside the heap, wiped and unmapped on release.
class Page {
public:
    explicit Page(std::size_t size) : size_(size) {
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        data_ = static_cast<uint8_t *>(p);
    }
    ~Page() {
        std::memset(data_, 0, size_);
        munmap(data_, size_);
    }
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }
    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(data_); }
    uintptr_t end() const { return begin() + size_; }

private:
    uint8_t *data_;
    std::size_t size_;
};

// A pattern kept outside the scanned memory. Filled by a writer so that the
// caller never holds it in a buffer of its own.
class Needle {
public:
    explicit Needle(const std::function<std::size_t(uint8_t *, std::size_t)> &fill)
        : page_(4096), size_(fill(page_.data(), page_.size())) {}
    const uint8_t *data() const { return page_.data(); }
    std::size_t size() const { return size_; }
    const Page &page() const { return page_; }

private:
    Page page_;
    std::size_t size_;
};

struct Region {
    uintptr_t begin, end;
};

// Readable and writable private mappings: where a process's data lives. The
// huge reservations of a sanitizer's shadow memory hold no data of the program.
inline std::vector<Region> writableRegions() {
    std::vector<Region> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream l(line);
        std::string range, perms;
        l >> range >> perms;
        if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        auto dash = range.find('-');
        Region r{std::stoull(range.substr(0, dash), nullptr, 16),
                 std::stoull(range.substr(dash + 1), nullptr, 16)};
        if (r.end - r.begin <= (uintptr_t(1) << 32)) out.push_back(r);
    }
    return out;
}

// The regions with the pages of `out` cut out of them (the kernel may merge
// neighbouring mappings into one).
inline std::vector<Region> without(std::vector<Region> in, const Page &out) {
    std::vector<Region> kept;
    for (const Region &r : in) {
        if (out.end() <= r.begin || out.begin() >= r.end) {
            kept.push_back(r);
            continue;
        }
        if (r.begin < out.begin()) kept.push_back({r.begin, out.begin()});
        if (out.end() < r.end) kept.push_back({out.end(), r.end});
    }
    return kept;
}

// Copies of `n` in the process's writable memory, the needle's own page and the
// scan's buffer left out.
inline std::size_t countCopies(const Needle &n) {
    if (n.size() == 0) throw std::logic_error("empty needle");
    const std::size_t chunk = 1 << 20;
    Page buf(chunk);
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /proc/self/mem");
    std::size_t count = 0;
    const std::size_t step = chunk - (n.size() - 1);
    for (const Region &r : without(without(writableRegions(), buf), n.page())) {
        for (uintptr_t off = r.begin; off < r.end; off += step) {
            std::size_t len = std::min<uintptr_t>(chunk, r.end - off);
            ssize_t got = pread(fd, buf.data(), len, static_cast<off_t>(off));
            if (got <= 0) break;  // an unreadable region (a guard page)
            std::size_t have = static_cast<std::size_t>(got);
            const bool last = off + have >= r.end;
            const uint8_t *p = buf.data();
            while (have - (p - buf.data()) >= n.size()) {
                auto *hit = static_cast<const uint8_t *>(
                    memmem(p, have - (p - buf.data()), n.data(), n.size()));
                if (!hit) break;
                std::size_t at = static_cast<std::size_t>(hit - buf.data());
                if (at >= step && !last) break;  // the next chunk counts it
                ++count;
                p = hit + 1;
            }
            if (have < len) break;
        }
    }
    close(fd);
    return count;
}

}  // namespace memscan
