#include "hit_buffer.hpp"

#include <cstdlib>
#include <new>

namespace korvane {
namespace {

struct HitBufferObject {
    PyObject_HEAD void* block;  // the items
    Py_ssize_t length;          // items
    Py_ssize_t itemsize;
    const char* format;  // struct format of one item
    // What holds the block (a malloc block itself, or a vector), and how it
    // is let go.
    void* owner;
    void (*free_owner)(void*) noexcept;
};

// Lent for an empty block, which may have no address of its own.
alignas(8) char empty_block[8];

int hit_buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    HitBufferObject* hits = reinterpret_cast<HitBufferObject*>(self);
    view->buf = hits->block;
    // The view's own reference to the owner; PyBuffer_Release drops it through view->obj.
    Py_INCREF(self);
    view->obj = self;
    // In bytes, not items: 3 items of 8 bytes give 24.
    view->len = hits->length * hits->itemsize;
    view->itemsize = hits->itemsize;
    view->readonly = 0;
    view->ndim = 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(hits->format) : nullptr;
    // These masks are compared whole because PyBUF_STRIDES contains the PyBUF_ND bit; a plain
    // non-zero test would give strides to a caller that asked for the shape alone.
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &hits->length : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &hits->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void hit_buffer_dealloc(PyObject* self) {
    HitBufferObject* hits = reinterpret_cast<HitBufferObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    hits->free_owner(hits->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t hit_buffer_length(PyObject* self) {
    return reinterpret_cast<HitBufferObject*>(self)->length;
}

PyType_Slot hit_buffer_slots[] = {
    {Py_tp_doc, const_cast<char*>("A block of search results (starts, mismatch counts or "
                                  "offsets) lent out through the buffer protocol.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(hit_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(hit_buffer_getbuffer)},
    {Py_sq_length, reinterpret_cast<void*>(hit_buffer_length)},
    {0, nullptr},
};

PyType_Spec hit_buffer_spec = {
    "korvane._engine.HitBuffer",
    sizeof(HitBufferObject),
    0,
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    hit_buffer_slots,
};

void free_block(void* block) noexcept { std::free(block); }

template <typename T>
void free_vector(void* items) noexcept {
    delete static_cast<std::vector<T>*>(items);
}

// A new HitBuffer, its block not yet set; null with an exception set.
HitBufferObject* new_hit_buffer(PyObject* type, std::size_t length, std::size_t itemsize,
                                const char* format) noexcept {
    PyTypeObject* hit_type = reinterpret_cast<PyTypeObject*>(type);
    PyObject* object = hit_type->tp_alloc(hit_type, 0);
    if (object == nullptr) return nullptr;
    HitBufferObject* hits = reinterpret_cast<HitBufferObject*>(object);
    hits->length = static_cast<Py_ssize_t>(length);
    hits->itemsize = static_cast<Py_ssize_t>(itemsize);
    hits->format = format;
    hits->block = empty_block;
    hits->owner = nullptr;
    hits->free_owner = free_block;  // free(nullptr) until the block is set
    return hits;
}

// The memoryview that holds the one export, which keeps the owner alive.
PyObject* view_of(HitBufferObject* hits) noexcept {
    PyObject* object = reinterpret_cast<PyObject*>(hits);
    PyObject* view = PyMemoryView_FromObject(object);
    Py_DECREF(object);
    return view;
}

template <typename T>
PyObject* take_block(PyObject* type, HeapArray<T>& items, const char* format) noexcept {
    HitBufferObject* hits = new_hit_buffer(type, items.size(), sizeof(T), format);
    if (hits == nullptr) return nullptr;
    hits->block = hits->owner = items.release();
    return view_of(hits);
}

}  // namespace

PyObject* make_hit_buffer_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &hit_buffer_spec, nullptr);
}

PyObject* hit_buffer_from(PyObject* type, HeapArray<std::int64_t>& items) noexcept {
    // The format must agree with the item type, as readers decode by it: "q" is a signed 8-byte
    // integer, "I" below an unsigned 4-byte one.
    return take_block(type, items, "q");
}

PyObject* hit_buffer_from(PyObject* type, HeapArray<std::uint32_t>& items) noexcept {
    return take_block(type, items, "I");
}

template <typename T>
PyObject* hit_buffer_from(PyObject* type, std::vector<T>& items, const char* format) noexcept {
    auto* owned = new (std::nothrow) std::vector<T>();
    if (owned == nullptr) return PyErr_NoMemory();
    HitBufferObject* hits = new_hit_buffer(type, items.size(), sizeof(T), format);
    if (hits == nullptr) {
        delete owned;
        return nullptr;
    }
    owned->swap(items);
    if (!owned->empty()) hits->block = owned->data();
    hits->owner = owned;
    hits->free_owner = free_vector<T>;
    return view_of(hits);
}

template PyObject* hit_buffer_from(PyObject*, std::vector<std::int64_t>&, const char*) noexcept;
template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint64_t>&, const char*) noexcept;
template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint32_t>&, const char*) noexcept;
template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint8_t>&, const char*) noexcept;

}  // namespace korvane
