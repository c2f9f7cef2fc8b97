/* The native half of the Node.js binding: one AsyncWorker per call, run on
   libuv's thread pool, over the library's public C API and nothing else.

   index.js checks every argument and turns the caller's values into plain
   records before they get here: inputs as a path (string), encoded bytes
   (Uint8Array) or raw pixels ({data, width, height, stride}); options as
   [name, text] pairs for quiltra_option_set. This file still refuses any
   other shape with a TypeError, since a wrong shape here would otherwise
   be a crash rather than a message.

   The caller's bytes are read in place, never copied: the worker holds a
   reference to each view for the whole call, so the garbage collector
   cannot take them. Results come back without a copy either: the
   library's malloc block becomes the Buffer's memory and quiltra_free its
   finalizer.

   Progress and cancelling: the library calls progress on the worker's
   thread. A JS progress function is reached through a thread-safe
   function, and the worker waits for its answer, so that returning true
   cancels at exactly that step, as in C and Python. An AbortSignal sets a
   flag in a SharedArrayBuffer (by index.js), which every progress step
   reads without a round trip. */
#include <napi.h>
#include <quiltra.h>

#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum Operation {
    OP_OVERLAY, OP_BLEND, OP_CONCAT, OP_GRID, OP_RESIZE, OP_PROBE, OP_TEXT, OP_COMPOSITE, OP_CROP, OP_COUNT
};

const char *const kCodeNames[] = {"OK",       "E_ARGUMENT", "E_READ",      "E_FORMAT", "E_DECODE",
                                  "E_MEMORY", "E_WRITE",    "E_CANCELLED", "E_LIMIT"};

const char *code_name(int code) {
    if (code >= 0 && code < (int)(sizeof kCodeNames / sizeof *kCodeNames)) return kCodeNames[code];
    return "E_UNKNOWN";
}

/* Builds what a finished call hands back, with plain Node-API calls.
   Once one fails, as they do when the environment stops running JS under
   a finishing call (a worker thread terminated), the rest are skipped and
   the result is dropped: node-addon-api's wrappers would try to throw
   instead, which cannot work then. */
class Builder {
public:
    explicit Builder(napi_env env) : env_(env) {}
    bool ok() const { return ok_; }

    napi_value object() {
        napi_value v = nullptr;
        if (ok_) check(napi_create_object(env_, &v));
        return v;
    }
    napi_value array(size_t n) {
        napi_value v = nullptr;
        if (ok_) check(napi_create_array_with_length(env_, n, &v));
        return v;
    }
    napi_value number(double d) {
        napi_value v = nullptr;
        if (ok_) check(napi_create_double(env_, d, &v));
        return v;
    }
    napi_value string(const char *text, size_t n = NAPI_AUTO_LENGTH) {
        napi_value v = nullptr;
        if (ok_) check(napi_create_string_utf8(env_, text, n, &v));
        return v;
    }
    napi_value null() {
        napi_value v = nullptr;
        if (ok_) check(napi_get_null(env_, &v));
        return v;
    }
    napi_value undefined() {
        napi_value v = nullptr;
        if (ok_) check(napi_get_undefined(env_, &v));
        return v;
    }
    void set(napi_value object, const char *key, napi_value value) {
        if (ok_) check(napi_set_named_property(env_, object, key, value));
    }
    void set(napi_value array, uint32_t index, napi_value value) {
        if (ok_) check(napi_set_element(env_, array, index, value));
    }

    /* An Error carrying the library's code (as text) and errno. An
       argument the library refuses is a RangeError, as the binding's own
       checks make one; a cancelled call is named AbortError, as fetch and
       the streams name theirs. */
    napi_value error(const std::string &message, int code, int err) {
        napi_value text = string(message.data(), message.size()), name = string(code_name(code));
        napi_value e = nullptr;
        if (ok_)
            check(code == QUILTRA_E_ARGUMENT ? napi_create_range_error(env_, name, text, &e)
                                             : napi_create_error(env_, name, text, &e));
        set(e, "errno", number(err));
        if (code == QUILTRA_E_CANCELLED) set(e, "name", string("AbortError"));
        return e;
    }

    /* The library's block as a Buffer's memory, freed with the Buffer;
       a copy where external memory is not allowed. Either way the block
       ends up the Buffer's or freed. */
    napi_value buffer(void *data, size_t size) {
        napi_value b = nullptr;
        if (ok_ && size > 0 &&
            napi_create_external_buffer(env_, size, data, free_block, nullptr, &b) == napi_ok)
            return b;
        void *copy = nullptr;
        if (ok_) check(napi_create_buffer_copy(env_, size, size ? data : nullptr, &copy, &b));
        quiltra_free(data);
        return b;
    }

private:
    static void free_block(napi_env, void *data, void *) { quiltra_free(data); }
    void check(napi_status status) {
        if (status != napi_ok) ok_ = false;
    }

    napi_env env_;
    bool ok_ = true;
};

Napi::Value throw_type(Napi::Env env, const char *message) {
    Napi::TypeError e = Napi::TypeError::New(env, message);
    e.Set("code", Napi::String::New(env, "E_ARGUMENT"));
    e.Set("errno", Napi::Number::New(env, 0));
    e.ThrowAsJavaScriptException();
    return env.Undefined();
}

/* The bytes of a Uint8Array (any byte offset), or false. */
bool view_bytes(Napi::Value v, const void **data, size_t *size) {
    if (!v.IsTypedArray()) return false;
    Napi::TypedArray t = v.As<Napi::TypedArray>();
    if (t.TypedArrayType() != napi_uint8_array) return false;
    Napi::Uint8Array u = v.As<Napi::Uint8Array>();
    /* An empty view may have no memory at all; the library takes a NULL
       data as no input, and an empty one as an empty input. */
    static const uint8_t empty = 0;
    *size = u.ByteLength();
    *data = *size ? u.Data() : &empty;
    return true;
}

int int_field(Napi::Object o, const char *name) {
    Napi::Value v = o.Get(name);
    return v.IsNumber() ? v.As<Napi::Number>().Int32Value() : 0;
}

class Call;

/* One progress step on its way to the JS thread. */
struct ProgressItem {
    int done, total;
};

/* What a call and the finalizer of its progress function share. The
   function is finalized after the call released it (the call is gone
   then, and the finalizer frees this), or, when the environment is torn
   down under a running call, while the call still holds it: the call
   must then neither release it nor send to it again. */
struct ProgressLink {
    Call *call;
    bool finalized;
};

void deliver_progress(Napi::Env env, Napi::Function fn, ProgressLink *link, ProgressItem *item);
void finalize_progress(Napi::Env env, void *, ProgressLink *link);
using ProgressFn = Napi::TypedThreadSafeFunction<ProgressLink, ProgressItem, deliver_progress>;

class Call : public Napi::AsyncWorker {
public:
    Call(Napi::Env env, int op)
        : Napi::AsyncWorker(env, "quiltra"), op_(op) {
        if (napi_create_promise(env, &deferred_, &promise_) != napi_ok) deferred_ = nullptr;
        std::memset(&options_, 0, sizeof options_);
        options_.size = sizeof options_;
        std::memset(&out_, 0, sizeof out_);
        std::memset(&info_, 0, sizeof info_);
        info_.size = sizeof info_;
    }

    ~Call() override {
        release_progress();
        quiltra_free(out_.data);
        for (Napi::ObjectReference &r : keep_) r.Reset();
    }

    /* The call's promise, or null when it could not be made (an exception
       is then pending). */
    napi_value promise() const { return deferred_ ? promise_ : nullptr; }

    /* Fills the records from index.js's arguments; false with a JS
       exception pending when they have the wrong shape or an option value
       is refused. */
    bool setup(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        if (!info[1].IsArray()) return fail_type(env, "inputs: expected an array");
        Napi::Array inputs = info[1].As<Napi::Array>();
        uint32_t n = inputs.Length();
        if (n > (uint32_t)INT32_MAX) return fail_type(env, "inputs: too many");
        /* One spare record keeps data() valid for a count of 0, which the
           library then refuses with its own message. */
        images_.assign((size_t)n + 1, quiltra_image{});
        paths_.resize(n);
        for (uint32_t i = 0; i < n; i++)
            if (!set_input(env, inputs.Get(i), i)) return false;
        count_ = (int)n;

        if (!info[2].IsArray()) return fail_type(env, "params: expected an array");
        Napi::Array params = info[2].As<Napi::Array>();
        for (uint32_t i = 0; i < params.Length() && i < 4; i++) {
            Napi::Value v = params.Get(i);
            if (!v.IsNumber()) return fail_type(env, "params: expected numbers");
            params_[i] = v.As<Napi::Number>().DoubleValue();
        }

        if (!info[3].IsArray()) return fail_type(env, "options: expected an array of pairs");
        Napi::Array pairs = info[3].As<Napi::Array>();
        for (uint32_t i = 0; i < pairs.Length(); i++) {
            Napi::Value p = pairs.Get(i);
            if (!p.IsArray()) return fail_type(env, "options: expected [name, text] pairs");
            Napi::Array pair = p.As<Napi::Array>();
            Napi::Value name = pair.Get(0u), text = pair.Get(1u);
            if (!name.IsString() || !text.IsString())
                return fail_type(env, "options: expected [name, text] pairs");
            std::string name_text = name.As<Napi::String>().Utf8Value();
            /* A text field (caption, font) keeps the pointer it is given:
               the texts live as long as the call, in a deque, whose
               elements never move. */
            texts_.push_back(text.As<Napi::String>().Utf8Value());
            if (!quiltra_option_set(&options_, name_text.c_str(), texts_.back().c_str())) {
                /* Refused as the tool and Python refuse it, before anything
                   is read: a RangeError with the library's text. */
                Napi::RangeError e = Napi::RangeError::New(env, quiltra_last_error());
                e.Set("code", Napi::String::New(env, code_name(quiltra_last_error_code())));
                e.Set("errno", Napi::Number::New(env, 0));
                e.ThrowAsJavaScriptException();
                return false;
            }
        }

        Napi::Value output = info[4];
        if (output.IsObject()) {
            Napi::Object o = output.As<Napi::Object>();
            Napi::Value path = o.Get("path");
            if (path.IsString()) {
                out_path_ = path.As<Napi::String>().Utf8Value();
                if (out_path_.find('\0') != std::string::npos)
                    return fail_type(env, "output: the path holds a null byte");
                out_.path = out_path_.c_str();
            }
            out_.format = int_field(o, "format");
        }

        if (!set_extra(env, info[8])) return false;
        if (op_ == OP_COMPOSITE && (count_ < 1 || layers_.size() != (size_t)count_))
            return fail_type(env, "composite: expected the base and one record per layer");

        Napi::Value flag = info[5];
        if (!flag.IsUndefined()) {
            if (!flag.IsTypedArray() || flag.As<Napi::TypedArray>().TypedArrayType() != napi_int32_array ||
                flag.As<Napi::Int32Array>().ElementLength() < 1)
                return fail_type(env, "cancel: expected an Int32Array");
            cancel_ = flag.As<Napi::Int32Array>().Data();
            keep(flag);
            /* Read by the library at every check up to the rename of the
               output, not only at progress steps. */
            options_.cancel = cancel_;
        }

        Napi::Value fn = info[6];
        if (fn.IsFunction()) {
            link_ = new ProgressLink{this, false};
            progress_fn_ = ProgressFn::New(env, fn.As<Napi::Function>(), "quiltra progress", 0, 1, link_,
                                           finalize_progress, (void *)nullptr);
            if (env.IsExceptionPending()) {
                delete link_;
                link_ = nullptr;
                return false;
            }
            has_progress_fn_ = true;
        } else if (!fn.IsUndefined()) {
            return fail_type(env, "progress: expected a function");
        }
        if (cancel_ || has_progress_fn_) {
            options_.progress = &Call::on_progress;
            options_.progress_context = this;
        }

        if (info[7].ToBoolean().Value() && (op_ == OP_CONCAT || op_ == OP_GRID)) {
            placements_.assign((size_t)count_ + 1, quiltra_placement{});
            options_.layout = placements_.data();
            caption_rects_.assign((size_t)count_ + 1, quiltra_rect{});
            options_.caption_layout = caption_rects_.data();
        }
        return true;
    }

protected:
    void Execute() override {
        float weight = (float)params_[op_ == OP_OVERLAY || op_ == OP_TEXT ? 2 : 0];
        int p0 = (int)params_[0], p1 = (int)params_[1];
        quiltra_image *im = images_.data();
        switch (op_) {
        case OP_OVERLAY: ok_ = quiltra_overlay_ex(&im[0], &im[1], &out_, p0, p1, weight, &options_); break;
        case OP_BLEND: ok_ = quiltra_blend_ex(&im[0], &im[1], &out_, weight, &options_); break;
        case OP_CONCAT: ok_ = quiltra_concat_ex(im, count_, &out_, p0, &options_); break;
        case OP_GRID: ok_ = quiltra_grid_ex(im, count_, &out_, p0, p1, &options_); break;
        case OP_RESIZE: ok_ = quiltra_resize_ex(&im[0], &out_, p0, p1, &options_); break;
        case OP_PROBE: ok_ = quiltra_probe_ex(&im[0], &info_); break;
        case OP_TEXT:
            ok_ = quiltra_text_ex(&im[0], words_.c_str(), &out_, p0, p1, (float)params_[2], &options_);
            break;
        case OP_COMPOSITE:
            /* The layers' images are the inputs after the base. */
            for (size_t i = 0; i + 1 < (size_t)count_; i++) layers_[i].image = im[i + 1];
            ok_ = quiltra_composite_ex(&im[0], layers_.data(), count_ - 1, &out_, &options_);
            break;
        case OP_CROP:
            ok_ = quiltra_crop_ex(&im[0], &out_, p0, p1, (int)params_[2], (int)params_[3], &options_);
            break;
        }
        if (!ok_) {
            message_ = quiltra_last_error();
            code_ = quiltra_last_error_code();
            errno_ = quiltra_last_errno();
        }
    }

    void OnOK() override {
        release_progress();
        Builder js(Env());
        if (!ok_) {
            settle(js, js.error(message_, code_, errno_), false);
            return;
        }
        napi_value result = op_ == OP_PROBE ? probe_result(js) : output_result(js);
        if (!placements_.empty()) {
            napi_value both = js.object();
            js.set(both, "result", result);
            js.set(both, "placements", placements_result(js));
            result = both;
        }
        settle(js, result, true);
    }

    /* Execute never sets an error, so nothing comes here but a call the
       environment dropped; it has nothing to say. */
    void OnError(const Napi::Error &) override { release_progress(); }

private:
    bool fail_type(Napi::Env env, const char *message) {
        throw_type(env, message);
        return false;
    }

    void keep(Napi::Value v) { keep_.push_back(Napi::Persistent(v.As<Napi::Object>())); }

    /* What only some operations take: text's words, the captions of
       concat and grid (a string or null per input), a font's bytes and
       composite's layers (six numbers each: x, y, anchor, mode, opacity,
       tile; their images are the inputs after the base). */
    bool set_extra(Napi::Env env, Napi::Value v) {
        if (v.IsUndefined()) return true;
        if (!v.IsObject()) return fail_type(env, "extra: expected an object");
        Napi::Object o = v.As<Napi::Object>();
        Napi::Value words = o.Get("text");
        if (words.IsString()) words_ = words.As<Napi::String>().Utf8Value();
        Napi::Value captions = o.Get("captions");
        if (captions.IsArray()) {
            Napi::Array list = captions.As<Napi::Array>();
            if (list.Length() != (uint32_t)count_) return fail_type(env, "captions: one per image");
            caption_ptrs_.assign((size_t)count_ + 1, nullptr);
            for (uint32_t i = 0; i < list.Length(); i++) {
                Napi::Value c = list.Get(i);
                if (c.IsNull() || c.IsUndefined()) continue;
                if (!c.IsString()) return fail_type(env, "captions: expected strings or null");
                texts_.push_back(c.As<Napi::String>().Utf8Value());
                caption_ptrs_[i] = texts_.back().c_str();
            }
            options_.captions = caption_ptrs_.data();
        }
        Napi::Value font = o.Get("fontData");
        if (!font.IsUndefined()) {
            if (!view_bytes(font, &font_.data, &font_.size)) return fail_type(env, "font: expected bytes");
            keep(font);
            options_.font_data = &font_;
        }
        Napi::Value layers = o.Get("layers");
        if (!layers.IsUndefined()) {
            if (!layers.IsArray() || op_ != OP_COMPOSITE || count_ < 1)
                return fail_type(env, "layers: expected an array for composite");
            Napi::Array list = layers.As<Napi::Array>();
            if (list.Length() != (uint32_t)count_ - 1) return fail_type(env, "layers: one per input after the base");
            /* One spare record, as for the inputs: data() stays valid for
               no layers at all. */
            layers_.assign((size_t)count_, quiltra_layer{});
            for (uint32_t i = 0; i < list.Length(); i++) {
                Napi::Value item = list.Get(i);
                if (!item.IsArray() || item.As<Napi::Array>().Length() != 6)
                    return fail_type(env, "layers: expected six numbers per layer");
                Napi::Array f = item.As<Napi::Array>();
                for (uint32_t k = 0; k < 6; k++)
                    if (!f.Get(k).IsNumber()) return fail_type(env, "layers: expected six numbers per layer");
                /* Int32Value converts as JS's ToInt32 does, so no double
                   out of int's range reaches a C cast. */
                quiltra_layer &l = layers_[i];
                l.size = sizeof l;
                l.x = f.Get(0u).As<Napi::Number>().Int32Value();
                l.y = f.Get(1u).As<Napi::Number>().Int32Value();
                l.anchor = f.Get(2u).As<Napi::Number>().Int32Value();
                l.mode = f.Get(3u).As<Napi::Number>().Int32Value();
                l.opacity = f.Get(4u).As<Napi::Number>().FloatValue();
                l.tile = f.Get(5u).As<Napi::Number>().Int32Value() != 0;
            }
        }
        return true;
    }

    bool set_input(Napi::Env env, Napi::Value v, uint32_t i) {
        quiltra_image &im = images_[i];
        if (v.IsString()) {
            paths_[i] = v.As<Napi::String>().Utf8Value();
            if (paths_[i].find('\0') != std::string::npos)
                return fail_type(env, "input: the path holds a null byte");
            im.path = paths_[i].c_str();
            return true;
        }
        if (view_bytes(v, &im.data, &im.size)) {
            keep(v);
            return true;
        }
        if (v.IsObject()) {
            Napi::Object o = v.As<Napi::Object>();
            Napi::Value data = o.Get("data");
            if (view_bytes(data, &im.data, &im.size)) {
                keep(data);
                im.width = int_field(o, "width");
                im.height = int_field(o, "height");
                im.stride = int_field(o, "stride");
                /* width 0 would make the pixels read as encoded bytes. */
                if (im.width < 1) return fail_type(env, "input: raw width must be >= 1");
                return true;
            }
        }
        return fail_type(env, "input: expected a path, a Uint8Array or {data, width, height}");
    }

    /* Called by the library on this worker's thread. The lock is held
       while sending, so that a teardown (close_progress) either comes
       first and is seen here, or comes after the item is queued and
       wakes the wait. */
    static int on_progress(void *context, int done, int total) {
        Call *c = static_cast<Call *>(context);
        if (c->cancelled()) return 1;
        if (!c->has_progress_fn_) return 0;
        std::unique_lock<std::mutex> lock(c->mutex_);
        if (c->closing_) return 1;
        c->answered_ = false;
        c->answer_ = 0;
        ProgressItem *item = new ProgressItem{done, total};
        if (c->progress_fn_.NonBlockingCall(item) != napi_ok) {
            delete item;
            return 1;
        }
        c->ready_.wait(lock, [c] { return c->answered_ || c->closing_; });
        return c->answer_ || c->closing_ || c->cancelled();
    }

public:
    /* On the JS thread: the progress function's answer. */
    void answer(int value) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = value;
        answered_ = true;
        ready_.notify_one();
    }

    /* On the JS thread, from the finalizer, when the environment is torn
       down under this call: a waiting step, and every later one,
       cancels. */
    void close_progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        link_->finalized = true;
        closing_ = true;
        ready_.notify_one();
    }

private:
    void release_progress() {
        if (!link_) return;
        if (link_->finalized) {
            delete link_;
        } else {
            link_->call = nullptr;
            progress_fn_.Release();
        }
        link_ = nullptr;
        has_progress_fn_ = false;
    }

    bool cancelled() const { return cancel_ && __atomic_load_n(cancel_, __ATOMIC_ACQUIRE) != 0; }

    void settle(Builder &js, napi_value value, bool resolve) {
        if (!js.ok() || !deferred_) return;
        if (resolve) napi_resolve_deferred(Env(), deferred_, value);
        else napi_reject_deferred(Env(), deferred_, value);
        deferred_ = nullptr;
    }

    napi_value output_result(Builder &js) {
        if (out_.path) return js.undefined();
        void *data = out_.data;
        out_.data = nullptr;
        napi_value buffer = js.buffer(data, out_.size);
        if (out_.format != QUILTRA_FORMAT_RGBA) return buffer;
        napi_value raw = js.object();
        js.set(raw, "data", buffer);
        js.set(raw, "width", js.number(out_.width));
        js.set(raw, "height", js.number(out_.height));
        return raw;
    }

    napi_value probe_result(Builder &js) {
        static const char *const formats[] = {"", "jpeg", "png", "bmp", "rgba", "webp", "gif", "heic", "avif"};
        std::string format = info_.format >= 1 && info_.format <= 8 ? formats[info_.format]
                                                                    : std::to_string(info_.format);
        napi_value o = js.object();
        js.set(o, "width", js.number(info_.width));
        js.set(o, "height", js.number(info_.height));
        js.set(o, "format", js.string(format.c_str()));
        js.set(o, "orientation", js.number(info_.orientation));
        js.set(o, "uprightWidth", js.number(info_.upright_width));
        js.set(o, "uprightHeight", js.number(info_.upright_height));
        return o;
    }

    /* A rectangle's x, y, width and height set on o. */
    static void set_rect(Builder &js, napi_value o, int x, int y, int width, int height) {
        js.set(o, "x", js.number(x));
        js.set(o, "y", js.number(y));
        js.set(o, "width", js.number(width));
        js.set(o, "height", js.number(height));
    }

    napi_value placements_result(Builder &js) {
        napi_value list = js.array((size_t)count_);
        for (int i = 0; i < count_ && js.ok(); i++) {
            const quiltra_placement &p = placements_[(size_t)i];
            napi_value o = js.object();
            set_rect(js, o, p.x, p.y, p.width, p.height);
            /* A skipped input's errno is not kept in its record. */
            std::string message(p.message, strnlen(p.message, sizeof p.message));
            js.set(o, "error", p.error ? js.error(message, p.error, 0) : js.null());
            const quiltra_rect &r = caption_rects_[(size_t)i];
            napi_value caption = js.object();
            set_rect(js, caption, r.x, r.y, r.width, r.height);
            js.set(o, "caption", caption);
            js.set(list, (uint32_t)i, o);
        }
        return list;
    }

    int op_;
    napi_deferred deferred_ = nullptr;
    napi_value promise_ = nullptr;
    quiltra_options options_;
    quiltra_output out_;
    quiltra_probe_info info_;
    std::vector<quiltra_image> images_;
    std::vector<std::string> paths_;
    std::string out_path_;
    std::vector<quiltra_placement> placements_;
    std::vector<quiltra_rect> caption_rects_;
    std::deque<std::string> texts_;
    std::vector<const char *> caption_ptrs_;
    std::string words_;
    quiltra_font_data font_ = {nullptr, 0};
    std::vector<Napi::ObjectReference> keep_;
    int count_ = 0;
    std::vector<quiltra_layer> layers_;
    double params_[4] = {0, 0, 0, 0};

    int *cancel_ = nullptr;
    ProgressFn progress_fn_;
    ProgressLink *link_ = nullptr;
    bool has_progress_fn_ = false;
    bool closing_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool answered_ = false;
    int answer_ = 0;

    int ok_ = 0;
    std::string message_;
    int code_ = 0, errno_ = 0;
};

/* On the JS thread: the caller's progress function (index.js wraps it
   so that it never throws) and its answer to the waiting call. The call
   waits for the answer, so it is alive here. At a teardown env is null
   and the items still queued come here unanswered: close_progress has
   already woken their call. */
void deliver_progress(Napi::Env env, Napi::Function fn, ProgressLink *link, ProgressItem *item) {
    int done = item->done, total = item->total;
    delete item;
    if (env == nullptr || fn.IsEmpty() || !link->call) return;
    /* Plain Node-API, as in Builder: a failure (the environment stopping)
       cancels the call rather than throwing. */
    napi_env e = env;
    napi_value argv[2], receiver, result, flag;
    bool truthy = true;
    if (napi_create_int32(e, done, &argv[0]) == napi_ok && napi_create_int32(e, total, &argv[1]) == napi_ok &&
        napi_get_undefined(e, &receiver) == napi_ok &&
        napi_call_function(e, receiver, fn, 2, argv, &result) == napi_ok) {
        if (napi_coerce_to_bool(e, result, &flag) != napi_ok || napi_get_value_bool(e, flag, &truthy) != napi_ok)
            truthy = true;
    } else {
        bool pending = false;
        napi_value ignored;
        if (napi_is_exception_pending(e, &pending) == napi_ok && pending)
            napi_get_and_clear_last_exception(e, &ignored);
    }
    link->call->answer(truthy ? 1 : 0);
}

void finalize_progress(Napi::Env, void *, ProgressLink *link) {
    if (link->call) link->call->close_progress();
    else delete link;
}

/* run(op, inputs, params, pairs, output, cancel, progress, layout, extra) ->
   Promise. Throws (before anything is read) when an argument has the
   wrong shape or the library refuses an option's value. */
Napi::Value run(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    if (!info[0].IsNumber()) return throw_type(env, "run: expected an operation number");
    int op = info[0].As<Napi::Number>().Int32Value();
    if (op < 0 || op >= OP_COUNT) return throw_type(env, "run: unknown operation");
    Call *call = new Call(env, op);
    if (!call->setup(info)) {
        delete call;
        return env.Undefined();
    }
    napi_value promise = call->promise();
    if (!promise) {
        delete call;
        return env.Undefined();
    }
    call->Queue();
    return Napi::Value(env, promise);
}

const char *type_name(int type) {
    switch (type) {
    case QUILTRA_TYPE_INT: return "int";
    case QUILTRA_TYPE_FLAG: return "flag";
    case QUILTRA_TYPE_CHOICE: return "choice";
    case QUILTRA_TYPE_COLOUR: return "colour";
    case QUILTRA_TYPE_POINTER: return "pointer";
    case QUILTRA_TYPE_UINT64: return "uint64";
    case QUILTRA_TYPE_TEXT: return "text";
    }
    return "unknown";
}

/* The library's option table, as records index.js makes its keys from.
   Rows whose field lies beyond this addon's quiltra_options (a newer
   library) are left out: quiltra_option_set could not set them. */
Napi::Value option_table(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    Napi::Array rows = Napi::Array::New(env);
    uint32_t n = 0;
    for (int i = 0; quiltra_option_at(i); i++) {
        const quiltra_option_info *o = quiltra_option_at(i);
        if (o->offset + o->field_size > sizeof(quiltra_options)) continue;
        Napi::Object row = Napi::Object::New(env);
        row.Set("name", o->name);
        row.Set("aliases", o->aliases);
        row.Set("type", type_name(o->type));
        row.Set("operations", Napi::Number::New(env, o->operations));
        row.Set("min", Napi::Number::New(env, (double)o->min));
        row.Set("max", Napi::Number::New(env, (double)o->max));
        Napi::Array choices = Napi::Array::New(env);
        uint32_t k = 0;
        for (const quiltra_choice *c = o->choices; c && c->name; c++) {
            Napi::Object choice = Napi::Object::New(env);
            choice.Set("name", c->name);
            choice.Set("value", Napi::Number::New(env, c->value));
            choices.Set(k++, choice);
        }
        row.Set("choices", choices);
        row.Set("group", o->group ? o->group : "");
        row.Set("summary", o->summary ? o->summary : "");
        rows.Set(n++, row);
    }
    return rows;
}

Napi::Value version(const Napi::CallbackInfo &info) {
    return Napi::String::New(info.Env(), quiltra_version());
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    quiltra_init();
    exports.Set("run", Napi::Function::New(env, run, "run"));
    exports.Set("optionTable", Napi::Function::New(env, option_table, "optionTable"));
    exports.Set("version", Napi::Function::New(env, version, "version"));
    exports.Set("headerVersion", Napi::String::New(env, QUILTRA_VERSION_STRING));
    return exports;
}

}  // namespace

NODE_API_MODULE(quiltra, init)
