// One PPMd decoder of the paired comparison: compiled once with the current
// tree's sources and once with an earlier commit's, each under a namespace
// of its own (-Dqv=...) and exporting its decode as QV_PAIRED_ENTRY.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ppmd/ppmd_decoder.h"
#include "ppmd/ppmd_model.h"

namespace {

void* heapAlloc(qv::Allocator*, std::uint32_t size) {
    return size != 0 ? std::malloc(size) : nullptr;
}

void heapFree(qv::Allocator*, void* block) {
    std::free(block);
}

struct MemorySource {
    qv::PpmdByteSource ops;
    const std::uint8_t* next;
    const std::uint8_t* end;
};

std::uint8_t pull(qv::PpmdByteSource* self) {
    auto& source = *reinterpret_cast<MemorySource*>(self);
    return source.next != source.end ? *source.next++ : 0;
}

}  // namespace

// Decodes `size` bytes of `packed` into `out`; 0 on success.
extern "C" int QV_PAIRED_ENTRY(const std::uint8_t* packed, std::size_t packedSize,
                               std::uint8_t* out, std::size_t size, unsigned order,
                               std::uint32_t memory) {
    qv::Allocator heap{heapAlloc, heapFree};
    static qv::PpmdModel model;
    qv::ppmdConstruct(model);
    if (!qv::ppmdAllocate(model, memory, heap)) return 1;
    qv::ppmdStart(model, order);
    MemorySource source{{.pullByte = pull}, packed, packed + packedSize};
    qv::PpmdRangeDecoder rc{.range = 0, .code = 0, .byteSource = &source.ops};
    int status = qv::rangeStart(rc) ? 0 : 2;
#if QV_PAIRED_MANY
    // The decoder's many-symbol call, where the tree has one.
    const bool never = false;
    int failure = 0;
    if (status == 0 && qv::ppmdDecodeSymbols(model, rc, out, size, never, failure) != size)
        status = 3;
#else
    for (std::size_t i = 0; status == 0 && i < size; ++i) {
        const int s = qv::ppmdDecodeSymbol(model, rc);
        if (s < 0) status = 3;
        out[i] = static_cast<std::uint8_t>(s);
    }
#endif
    qv::ppmdFree(model, heap);
    return status;
}
