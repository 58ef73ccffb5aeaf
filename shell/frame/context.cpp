/*
 * Holds the bridge script for the page and builds the AppContext that carries it. build_context
 * runs generate_context on its own thread, joins it, and moves the result out of a shared
 * ThreadWork or ends the program. page_script then turns the script, a function expression, into a
 * call with the first bootstrap answer. In the page, invoke posts a call under an id and takes the
 * answer from the message's reply, from an address that reply names, or from a later
 * __LUMIVOR_ANSWER__ with the same id; events come in through __LUMIVOR_EVENT__ and go to the
 * handlers that listen registered.
 */
#include "shell/frame/context.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/exitcodes.h"
#include "shell/frame/fatal.h"

namespace shell {
namespace {

// invoke rejects with the command's error text as a plain string, and reads a large value from where the
// window says it waits (answershelf.h). Its optional third argument, each(key, element), is handed every
// element of an array among the value's top-level members as it is read, and what it returns is kept in
// the element's place: the page keeps a small record of each file of a card's preview, and made it only
// once the answer was whole, when the full objects of 20,000 photos had all been built beside the text
// they came from (the largest part of the web process's peak there). listen resolves to an unsubscribe
// function and calls the handler with { event, id, payload }; convertFileSrc percent-encodes the whole
// path. Frozen and not writable, so a page script cannot swap the bridge. The page's first bootstrap call
// is answered from the value the script was started with: that call decides the first screen, and a round
// trip to the window thread would only delay it.
constexpr const char* kHostScript = R"JS(((firstBootstrap) => {
  'use strict';
  const channel = window.webkit.messageHandlers.lumivor;
  const listeners = new Map();
  let nextId = 1;
  // Calls whose answer comes after their message was answered empty, by id. An id names this page too,
  // so that an answer to a page loaded before it is nobody's here.
  const waiting = new Map();
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let nextCall = 1;
  function invoke(cmd, args, each) {
    if (cmd === 'bootstrap' && firstBootstrap !== undefined) {
      const answer = firstBootstrap;
      firstBootstrap = undefined;
      return Promise.resolve(answer).then((value) => withEach(value, each));
    }
    const id = page + '.' + nextCall++;
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), id, args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    // Waited for before the message goes: the answer may come before the message's empty reply.
    const later = new Promise((resolve) => waiting.set(id, resolve));
    return channel.postMessage(message).then((text) => {
      if (typeof text !== 'string') return later;
      waiting.delete(id);
      return text;
    }, (e) => {
      waiting.delete(id);
      throw e;
    }).then((text) => {
      const answer = JSON.parse(text);
      if (typeof answer.fetch === 'string') return fetched(answer.fetch, each);
      if (answer.ok) answer.value = withEach(answer.value, each);
      return answer;
    }).then((answer) => {
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  // A value that came whole: its arrays' elements handed to each afterwards.
  function withEach(value, each) {
    if (typeof each !== 'function' || value === null || typeof value !== 'object' || Array.isArray(value)) return value;
    for (const key of Object.keys(value)) {
      if (Array.isArray(value[key])) value[key] = value[key].map((element) => each(key, element));
    }
    return value;
  }
  async function fetched(address, each) {
    try {
      const response = await fetch(address);
      const reader = response.body.getReader();
      const decoder = new TextDecoder('utf-8', { fatal: true });
      const split = splitter(typeof each === 'function' ? each : (key, element) => element);
      let since = performance.now();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        // However large the pieces the answer comes in, the page draws a frame every few milliseconds.
        const text = decoder.decode(value, { stream: true });
        for (let at = 0; at < text.length; at += 65536) {
          split.add(text.slice(at, at + 65536));
          if (performance.now() - since > 8) {
            await new Promise((resume) => setTimeout(resume));
            since = performance.now();
          }
        }
      }
      split.add(decoder.decode());
      return { ok: true, value: split.end() };
    } catch (e) {
      return { ok: false, error: '读不到后台的回答：' + String(e) };
    }
  }
  // A large answer is read as it arrives. Read whole, its text is held as one string (two bytes a
  // character once a single one is beyond Latin-1: an organize answer of 20,000 photos made 28 MB) beside
  // the bytes it came as, and parsed in one task that held the page still for half a second. Instead each
  // element of an array that is a member of the top-level object is parsed on its own as soon as it is
  // complete, and the rest of the text, the arrays left empty, is parsed at the end and given them back.
  function splitter(each) {
    let skeleton = '';  // the text outside the arrays taken apart
    let pending = [];   // the pieces of an element not yet complete, joined only once it is
    let depth = 0, inString = false, escaped = false;
    let array = null;   // the array being taken apart: { key, items }
    const arrays = [];
    const element = (text) => { if (text.trim() !== '') array.items.push(each(array.key, JSON.parse(text))); };
    // A piece is never joined to the one before it (at 20,000 photos that copied the whole answer once
    // more); an element is read from the piece it ends in, and joined only when it began in an earlier one.
    function add(piece) {
      let from = 0;
      const upTo = (i) => {
        const tail = piece.slice(from, i);
        if (pending.length === 0) return tail;
        pending.push(tail);
        const text = pending.join('');
        pending = [];
        return text;
      };
      for (let i = 0; i < piece.length; i++) {
        const c = piece.charCodeAt(i);
        if (inString) {
          if (escaped) escaped = false;
          else if (c === 92) escaped = true;
          else if (c === 34) inString = false;
        } else if (c === 34) {
          inString = true;
        } else if (c === 123 || c === 91) {
          if (c === 91 && depth === 1 && array === null) {
            skeleton += piece.slice(from, i + 1);
            from = i + 1;
            const key = /"((?:[^"\\]|\\.)*)"\s*:\s*\[$/.exec(skeleton);
            if (key && skeleton.trimStart().startsWith('{')) array = { key: JSON.parse('"' + key[1] + '"'), items: [] };
          }
          depth++;
        } else if (c === 125 || c === 93) {
          depth--;
          if (array !== null && depth === 1) {
            element(upTo(i));
            skeleton += ']';
            from = i + 1;
            arrays.push(array);
            array = null;
          }
        } else if (c === 44 && array !== null && depth === 2) {
          element(upTo(i));
          from = i + 1;
        }
      }
      if (array === null) skeleton += piece.slice(from);
      else if (from < piece.length) pending.push(piece.slice(from));
    }
    function end() {
      if (array !== null || depth !== 0 || inString) throw new SyntaxError('回答不完整');
      const value = JSON.parse(skeleton);
      for (const a of arrays) value[a.key] = a.items;
      return value;
    }
    return { add, end };
  }
  function convertFileSrc(path) {
    return 'lumivor-asset://localhost/' + encodeURIComponent(String(path));
  }
  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  }
  function deliver(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  const api = Object.freeze({
    core: Object.freeze({ invoke, convertFileSrc }),
    event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, '__LUMIVOR__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__LUMIVOR_EVENT__', { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, '__LUMIVOR_ANSWER__', {
    value: (id, answer) => {
      const resolve = waiting.get(id);
      waiting.delete(id);
      if (resolve) resolve(answer);
    },
    writable: false, configurable: false });
}))JS";

// Shared by build_context and its thread without a lock: the creator fills it before
// pthread_create and reads result and ok only after pthread_join, and those two calls order the
// accesses. It sits on build_context's stack, so that function must not return while the thread
// runs.
struct ThreadWork {
    FrontendAssets assets;
    AppContext result;
    // Stays false unless generate_context has returned; this is the one sign of failure the
    // joining thread gets.
    bool ok = false;
};

void* context_thread(void* data) {
    auto* work = static_cast<ThreadWork*>(data);
    // An exception that leaves a thread's start function ends the process, so failures are caught
    // here and reported through ok. FatalError is itself a std::exception, so its handler has to
    // come first: fatal_error has already logged it, and the general handler would log it a second
    // time.
    try {
        work->result = generate_context(work->assets);
        work->ok = true;
    } catch (const FatalError&) {
    } catch (const std::exception& e) {
        // No place is known for an exception from elsewhere, so the empty file name makes "x"
        // appear in the log as "x @ 未知位置".
        panic_hook(e.what(), "", 0);
    }
    return nullptr;
}

// Runs on the thread that called build_context, after the join. std::exit runs the exit handlers
// and the destructors of static objects but does not unwind the stack, so the callers' local
// objects are not destroyed.
[[noreturn]] void context_failed() {
    // sizeof counts the closing NUL, so the write takes one byte less. The line goes straight to
    // descriptor 2 and needs no memory from the heap, which may be what just ran out.
    static const char line[] = "Lumivor·恢复: 生成应用上下文失败（generated context failed during creation）\n";
    (void)::write(2, line, sizeof line - 1);
    std::exit(lumivor::kExitShellFailed);
}

}  // namespace

// Sets only the assets and the script; identifier, version and window keep the defaults written in
// AppContext. Copying the script into a std::string allocates and can throw, one of the failures
// context_thread turns into ok == false.
AppContext generate_context(FrontendAssets assets) {
    AppContext c;
    c.assets = assets;
    c.host_script = kHostScript;
    return c;
}

// The answer is pasted in as JavaScript source, not as a quoted string, so it must be one complete
// JSON text. {"a":1} gives "(script)({"a":1});" and the page gets an object without parsing it
// again. With no value the argument is undefined, and invoke then posts the first bootstrap call
// like every other.
std::string page_script(const AppContext& context, const std::optional<std::string>& first_bootstrap) {
    return "(" + context.host_script + ")(" + first_bootstrap.value_or("undefined") + ");\n";
}

AppContext build_context(FrontendAssets assets) {
    ThreadWork work{assets, {}, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes. The size counts only when the thread is
    // created, so it has to be in attr before pthread_create.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread, &work);
    // The attributes are read at creation only. Releasing them before rc is looked at covers the
    // failing path too, where fatal_error throws and nothing below runs.
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number. On failure there is no thread to join, and the
    // FatalError goes to the caller instead of through context_failed.
    if (rc != 0) fatal_error("unable to create thread with 8MiB stack");
    // Linux takes thread names of at most 15 bytes, and this one has 12. The thread may have
    // finished by now, but its handle stays valid until the join.
    pthread_setname_np(thread, "make-context");
    pthread_join(thread, nullptr);
    if (!work.ok) context_failed();
    // result is a member of a local, which a return does not move by itself; without std::move the
    // whole context, script text included, would be copied.
    return std::move(work.result);
}

}  // namespace shell
