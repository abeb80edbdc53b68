#include "platform/segmentation/embedded_models.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// The model files, assembled into the binary by embedded_models.S.
extern "C" {
extern const uint8_t figsplit_rvm_json[];
extern const uint8_t figsplit_rvm_json_end[];
extern const uint8_t figsplit_rvm_bin[];
extern const uint8_t figsplit_rvm_bin_end[];
extern const uint8_t figsplit_selfie_json[];
extern const uint8_t figsplit_selfie_json_end[];
extern const uint8_t figsplit_selfie_bin[];
extern const uint8_t figsplit_selfie_bin_end[];
extern const uint8_t figsplit_nanodet_json[];
extern const uint8_t figsplit_nanodet_json_end[];
extern const uint8_t figsplit_nanodet_bin[];
extern const uint8_t figsplit_nanodet_bin_end[];
}

namespace figsplit {

namespace {

// A model's bytes are read while it loads, and its stored weights again when it makes a new plan:
// in between their pages go back to the executable file instead of staying resident (12 MB for
// rvm and the detector). They come back from the file when read, unchanged: the bytes are
// read-only.
void releasePages(const void* begin, size_t size) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const auto page = static_cast<uintptr_t>(pageSize);
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t first = (start + page - 1) & ~(page - 1);  // whole pages inside the bytes
    const uintptr_t last = (start + size) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

ModelBytes embeddedModel(ModelKind kind) {
    auto bytes = [](const uint8_t* begin, const uint8_t* end) {
        return std::span<const uint8_t>(begin, static_cast<size_t>(end - begin));
    };
    auto text = [](const uint8_t* begin, const uint8_t* end) {
        return std::string_view(reinterpret_cast<const char*>(begin),
                                static_cast<size_t>(end - begin));
    };
    if (kind == ModelKind::rvm)
        return {text(figsplit_rvm_json, figsplit_rvm_json_end),
                bytes(figsplit_rvm_bin, figsplit_rvm_bin_end)};
    if (kind == ModelKind::nanodet)
        return {text(figsplit_nanodet_json, figsplit_nanodet_json_end),
                bytes(figsplit_nanodet_bin, figsplit_nanodet_bin_end)};
    return {text(figsplit_selfie_json, figsplit_selfie_json_end),
            bytes(figsplit_selfie_bin, figsplit_selfie_bin_end)};
}

std::unique_ptr<engine::Model> loadEmbeddedModel(ModelKind kind, std::string& error,
                                                 engine::EngineOptions options) {
    const ModelBytes bytes = embeddedModel(kind);
    // The bytes are part of the program: a model reads its stored weights from them again for
    // each new plan rather than keeping a copy.
    options.weightBytesKept = true;
    std::unique_ptr<engine::Model> model =
        engine::Model::loadFromBytes(bytes.json, bytes.weights, error, options);
    const char* name = kind == ModelKind::rvm       ? "rvm"
                       : kind == ModelKind::nanodet ? "nanodet"
                                                    : "selfie";
    if (!model) error = std::string(name) + " model: " + error;
    releasePages(bytes.json.data(), bytes.json.size());
    releasePages(bytes.weights.data(), bytes.weights.size());
    return model;
}

}  // namespace figsplit
