// Batches of positional transfers: read_many, readinto_many, write_many.
//
// A batch is one future for many transfers. Each item is an ordinary
// positional operation (its own record, its own road: in place from the
// page cache, a ring request or a pool task), so a batch keeps every
// guarantee a read_at or write_at has: counted in flight, withdrawn by
// cleanup(), behind a pending flush or truncate. What it saves is the
// asyncio future, its callbacks and the wake-up per item: an item's outcome
// goes to a slot of the batch instead of a future, and the batch's one
// future is settled when the last slot is filled.
//
// Threads: everything here runs on the loop thread with the interpreter
// held; slots are filled where operations are settled, which is the loop
// thread too (or, for a loop that is gone, a thread holding the
// interpreter). So the counts need no atomics.
#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "core/file_backend.h"
#include "core/pool_transfer.h"
#include "core/python_globals.h"
#include "workers/thread_pool.h"

namespace quillmoss {
namespace {

// One batch in flight: its future and the list its items' outcomes fill.
// Owned by its slots (and by the call that starts it): the last one to go
// lets go of the future and the list.
struct Batch {
    PyObject *future;        // strong
    PyObject *outcomes;      // strong: a list, one entry per item
    Py_ssize_t awaited = 0;  // outcomes still to come, plus one for the starter
    Py_ssize_t holders = 0;  // slots alive, plus one for the starter
};

// Receives one item's outcome: called as the item's set_result and
// set_exception, with its value or its exception.
struct BatchSlot {
    PyObject_HEAD Batch *batch;
    Py_ssize_t index;
    bool filled;
};

void settle_batch(Batch *batch) {
    // set_result on a future cancelled meanwhile is refused; the caller
    // gave up on the outcomes.
    resolve_future_with(batch->future, batch->outcomes);
}

void outcome_arrived(Batch *batch) {
    if (--batch->awaited == 0) settle_batch(batch);
}

void let_go(Batch *batch) {
    if (--batch->holders > 0) return;
    Py_DECREF(batch->future);
    Py_DECREF(batch->outcomes);
    delete batch;
}

PyObject *slot_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *slot = reinterpret_cast<BatchSlot *>(self);
    PyObject *value = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "slot", 1, 1, &value)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a slot takes one outcome");
        return nullptr;
    }
    if (!slot->filled) {
        slot->filled = true;
        Py_INCREF(value);
        PyList_SET_ITEM(slot->batch->outcomes, slot->index, value);
        Py_DECREF(Py_None);  // the placeholder the list was made with
        outcome_arrived(slot->batch);
    }
    Py_RETURN_NONE;
}

void slot_dealloc(PyObject *self) {
    auto *slot = reinterpret_cast<BatchSlot *>(self);
    let_go(slot->batch);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *slot_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(slot_call)},
            {Py_tp_dealloc, reinterpret_cast<void *>(slot_dealloc)},
            {0, nullptr},
        };
        static PyType_Spec shape = {"quillmoss._BatchSlot", sizeof(BatchSlot), 0,
                                    Py_TPFLAGS_DEFAULT, slots};
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&shape));
    }();
    return type;
}

// A slot for item `index` (new reference), or null with an error set.
PyObject *new_slot(Batch *batch, Py_ssize_t index) {
    PyTypeObject *type = slot_type();
    if (type == nullptr) return nullptr;
    auto *slot = PyObject_New(BatchSlot, type);
    if (slot == nullptr) return nullptr;
    slot->batch = batch;
    slot->index = index;
    slot->filled = false;
    ++batch->holders;
    return reinterpret_cast<PyObject *>(slot);
}

// Fills item `index` at once (an empty transfer, or one that could not be
// started): its outcome is `value`, a new reference that is taken.
void fill_now(Batch *batch, Py_ssize_t index, PyObject *value) {
    PyList_SET_ITEM(batch->outcomes, index, value);
    Py_DECREF(Py_None);
}

// The error set now, as an outcome (new reference).
PyObject *error_as_outcome() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// The items of a batch, each a pair, as a fast sequence (new reference), or
// null with the caller's TypeError.
PyObject *pairs_of(PyObject *requests, const char *what) {
    PyObject *items = PySequence_Fast(requests, what);
    if (items == nullptr) return nullptr;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            Py_DECREF(items);
            PyErr_SetString(PyExc_TypeError, what);
            return nullptr;
        }
    }
    return items;
}

// The offset of a pair, checked as write_at and read_at check theirs.
bool offset_of(PyObject *pair, int64_t &offset) {
    offset = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 0));
    if (offset == -1 && PyErr_Occurred()) return false;
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "negative offset not allowed");
        return false;
    }
    return true;
}

// The offsets and buffers of (offset, buffer) pairs, every buffer taken
// before anything starts. A view not handed over to an item's record is
// released when this goes.
class PairViews {
public:
    PairViews() = default;
    PairViews(const PairViews &) = delete;
    PairViews &operator=(const PairViews &) = delete;
    ~PairViews() {
        for (size_t i = 0; i < views_.size(); ++i) {
            if (!handed_[i]) PyBuffer_Release(&views_[i]);
        }
    }

    // False (error set) when `requests` is not a sequence of pairs (the
    // TypeError says `what`), or at the first pair whose offset or buffer is
    // refused.
    bool take(PyObject *requests, const char *what, int flags) {
        PyObject *items = pairs_of(requests, what);
        if (items == nullptr) return false;
        bool taken = take_each(items, flags);
        Py_DECREF(items);
        return taken;
    }

    // False (OverflowError set) when a write is too large for one call or
    // would end past the largest offset.
    bool fit_writes(uint64_t largest) const;

    Py_ssize_t count() const { return static_cast<Py_ssize_t>(views_.size()); }
    int64_t offset(Py_ssize_t i) const { return offsets_[static_cast<size_t>(i)]; }
    Py_buffer &view(Py_ssize_t i) { return views_[static_cast<size_t>(i)]; }
    void hand_over(Py_ssize_t i) { handed_[static_cast<size_t>(i)] = true; }

private:
    bool take_each(PyObject *items, int flags) {
        Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
        offsets_.reserve(static_cast<size_t>(count));
        views_.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *pair = PySequence_Fast_GET_ITEM(items, i);
            int64_t offset;
            Py_buffer view;
            if (!offset_of(pair, offset) ||
                PyObject_GetBuffer(PyTuple_GET_ITEM(pair, 1), &view, flags) != 0) {
                return false;
            }
            offsets_.push_back(offset);
            views_.push_back(view);
            handed_.push_back(false);
        }
        return true;
    }

    std::vector<int64_t> offsets_;
    std::vector<Py_buffer> views_;
    std::vector<bool> handed_;
};

bool PairViews::fit_writes(uint64_t largest) const {
    for (size_t i = 0; i < views_.size(); ++i) {
        auto length = static_cast<uint64_t>(views_[i].len);
        if (length > largest) {
            PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
            return false;
        }
        if (offsets_[i] > INT64_MAX - static_cast<int64_t>(length)) {
            PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
            return false;
        }
    }
    return true;
}

}  // namespace

// The parts every batch shares: the future, the outcome list with one None
// per item, and the starter's holds.
struct FileBackend::BatchStart {
    Batch *batch = nullptr;
    PyObject *future = nullptr;  // the call's result (new reference)
};

bool FileBackend::begin_batch(Py_ssize_t count, BatchStart &start) {
    bool finished;
    start.future = start_data_operation(finished);
    if (finished) return false;
    if (stream_) {
        start.future = fail_without_positions(start.future);
        return false;
    }
    PyObject *outcomes = PyList_New(count);
    if (outcomes == nullptr) {
        Py_CLEAR(start.future);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(outcomes, i, Py_None);
    }
    Py_INCREF(start.future);
    start.batch = new Batch{start.future, outcomes, 1, 1};
    return true;
}

void FileBackend::start_batch_item(BatchStart &start, Py_ssize_t index, OpContext *ctx) {
    Batch *batch = start.batch;
    if (ctx == nullptr) {
        fill_now(batch, index, error_as_outcome());
        return;
    }
    PyObject *slot = new_slot(batch, index);
    if (slot == nullptr) {
        fill_now(batch, index, error_as_outcome());
        release_operation(ctx);
        return;
    }
    // The slot receives the outcome, whichever it is.
    Py_XSETREF(ctx->set_result, slot);
    Py_INCREF(slot);
    Py_XSETREF(ctx->set_exception, slot);
    ++batch->awaited;
    Py_INCREF(start.future);
    Py_XDECREF(start_transfer(start.future, ctx));
}

PyObject *FileBackend::end_batch(BatchStart &start) {
    Batch *batch = start.batch;
    if (batch != nullptr) {
        outcome_arrived(batch);  // the starter's share: every item has started
        let_go(batch);
    }
    return start.future;
}

// The transfers of a batch go to the workers a few tasks at a time, not one
// road each: a task carries many transfers for the cost of one hand-off,
// and the loop thread meanwhile makes the next records and settles the last
// ones. Reads are shared among the workers, so the copies out of the page
// cache run beside each other and beside the loop thread; the writes of a
// batch go to one worker in order, since writers of one file take its
// inode's lock in turn anyway and more of them only wait for each other.
// Smaller batches take each transfer's own road (read in place from the
// page cache on the loop thread, as a read_at is).
constexpr Py_ssize_t kGatheredBatch = 16;
// Reads per task: enough to pay for the hand-off, few enough that the
// workers share a batch.
constexpr size_t kReadsPerTask = 32;

thread_local FileBackend::GatheredTransfers *FileBackend::gathering_ = nullptr;

struct FileBackend::GatheredTransfers {
    FileBackend *backend;
    std::vector<OpContext *> transfers;  // all reads or all writes
    GatheredTransfers *outer;

    GatheredTransfers(FileBackend *gatherer, bool gathers) : backend(gatherer), outer(gathering_) {
        if (gathers) gathering_ = this;
    }
    GatheredTransfers(const GatheredTransfers &) = delete;
    GatheredTransfers &operator=(const GatheredTransfers &) = delete;
    // Hands what was gathered to the workers.
    ~GatheredTransfers() {
        if (gathering_ == this) gathering_ = outer;
        if (transfers.empty()) return;
        bool writes = transfers.front()->step == StepKind::Write;
        size_t per_task = writes ? transfers.size() : kReadsPerTask;
        GlobalThreadPool &pool = GlobalThreadPool::instance();
        pool.ensure_started(backend->worker_count_);
        for (size_t first = 0; first < transfers.size(); first += per_task) {
            auto from = transfers.begin() + static_cast<ptrdiff_t>(first);
            auto to = transfers.begin() +
                      static_cast<ptrdiff_t>(std::min(transfers.size(), first + per_task));
            pool.submit([task = std::vector<OpContext *>(from, to)] {
                for (OpContext *ctx : task) transfer_gathered(ctx);
            });
        }
    }
};

bool FileBackend::gathered_for_workers(OpContext *ctx) {
    GatheredTransfers *gathering = gathering_;
    bool transfer = ctx->step == StepKind::Read || ctx->step == StepKind::Write;
    if (gathering == nullptr || gathering->backend != this || !transfer || ctx->sequential ||
        ctx->offset == kStreamOffset) {
        return false;
    }
    // It outlives this call from here: cleanup() must find it.
    if (ctx->loop_record && !ctx->tracked.load(std::memory_order_acquire))
        ctx->loop_record->track(ctx);
    gathering->transfers.push_back(ctx);
    return true;
}

void FileBackend::transfer_gathered(OpContext *ctx) {
    if (ctx->abandoned.load(std::memory_order_acquire)) {
        complete_operation(ctx, -ECANCELED);  // told to stop before it started
        return;
    }
    Piece piece = piece_of(ctx);
    int fd = ctx->descriptor->number();
    auto at = static_cast<off_t>(piece.offset);
    ssize_t moved;
    if (ctx->step == StepKind::Write) {
        // One worker writes the batch's ranges one after another: writers of
        // one file take its inode's lock in turn anyway, and a single writer
        // never waits for it.
        moved = ::pwrite(fd, piece.address, piece.length, at);
    } else {
        struct iovec target = {piece.address, static_cast<size_t>(piece.length)};
        moved = ::preadv2(fd, &target, 1, at, RWF_NOWAIT);
        if (moved < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
            // It must wait for the device: on a worker of its own, so that
            // the rest of this task's reads do not wait behind it.
            submit_pool_transfer(ctx->backend, ctx, Transfer::Read);
            return;
        }
    }
    complete_operation(ctx, moved >= 0 ? moved : -static_cast<int64_t>(errno));
}

PyObject *FileBackend::run_batch(Py_ssize_t count, const BatchItem &item) {
    BatchStart start;
    if (!begin_batch(count, start)) return start.future;
    LoopRecord::LoopThreadKnown known(loop_record_.get());
    // Declared after `known`: its tasks go out before the starter's share
    // of the batch is given up, and after every item has its record.
    GatheredTransfers gathered(this, count >= kGatheredBatch);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *ready = nullptr;
        OpContext *ctx = item(i, start.future, ready);
        if (ready != nullptr) {
            fill_now(start.batch, i, ready);
        } else {
            start_batch_item(start, i, ctx);
        }
    }
    return end_batch(start);
}

PyObject *FileBackend::read_many(PyObject *requests) {
    constexpr const char *kWhat = "read_many() takes a sequence of (offset, size) pairs";
    PyObject *items = pairs_of(requests, kWhat);
    if (items == nullptr) return nullptr;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
    std::vector<std::pair<int64_t, int64_t>> wanted(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *pair = PySequence_Fast_GET_ITEM(items, i);
        auto &[offset, size] = wanted[static_cast<size_t>(i)];
        size = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 1));
        if (!offset_of(pair, offset) || (size == -1 && PyErr_Occurred())) {
            Py_DECREF(items);
            return nullptr;
        }
    }
    Py_DECREF(items);
    return run_batch(count, [&](Py_ssize_t i, PyObject *future, PyObject *&ready) {
        auto [offset, size] = wanted[static_cast<size_t>(i)];
        if (size == 0) {
            ready = PyBytes_FromStringAndSize(nullptr, 0);
            return static_cast<OpContext *>(nullptr);
        }
        OpContext *ctx = new_read_context(size, future);
        if (ctx != nullptr) ctx->offset = static_cast<uint64_t>(offset);
        return ctx;
    });
}

PyObject *FileBackend::readinto_many(PyObject *requests) {
    constexpr const char *kWhat = "readinto_many() takes a sequence of (offset, buffer) pairs";
    // Every buffer is taken (writable, held until its transfer ends) before
    // anything starts: a bad one refuses the whole batch at once.
    PairViews pairs;
    if (!pairs.take(requests, kWhat, PyBUF_WRITABLE)) return nullptr;
    return run_batch(pairs.count(), [&](Py_ssize_t i, PyObject *future, PyObject *&ready) {
        Py_buffer &view = pairs.view(i);
        if (view.len == 0) {
            ready = PyLong_FromLong(0);
            return static_cast<OpContext *>(nullptr);
        }
        auto length = static_cast<size_t>(view.len);
        OpContext *ctx = new_readinto_context(view.obj, &view, length, future);
        pairs.hand_over(i);  // released with the record
        ctx->step = StepKind::Read;
        ctx->wanted = length;
        ctx->offset = static_cast<uint64_t>(pairs.offset(i));
        return ctx;
    });
}

PyObject *FileBackend::write_many(PyObject *requests) {
    constexpr const char *kWhat = "write_many() takes a sequence of (offset, data) pairs";
    PairViews pairs;
    if (!pairs.take(requests, kWhat, PyBUF_SIMPLE) || !pairs.fit_writes(kMaxWrite)) return nullptr;
    if (!bind_to_loop()) return binding_failed();
    if (appends()) {
        PyErr_SetString(PyExc_ValueError, "write_many() does not support append mode");
        return nullptr;
    }
    return run_batch(pairs.count(), [&](Py_ssize_t i, PyObject *future, PyObject *&ready) {
        Py_buffer &view = pairs.view(i);
        if (view.len == 0) {
            ready = PyLong_FromLong(0);
            return static_cast<OpContext *>(nullptr);
        }
        // The record takes a view of its own; ours goes with `pairs`.
        OpContext *ctx = new_write_context(&view, future);
        if (ctx != nullptr) {
            ctx->step = StepKind::Write;
            ctx->wanted = static_cast<uint64_t>(view.len);
            ctx->offset = static_cast<uint64_t>(pairs.offset(i));
        }
        return ctx;
    });
}

}  // namespace quillmoss
