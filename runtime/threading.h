// Where a function may be called (the threading terms). Every header of the project says it in
// these terms, once at its top when all its members share one, and beside a
// member that differs:
//
//   any thread            from any thread, also from several at once.
//   main thread           only on the process's first thread, the one that
//                         reads the commands (in a test: the test's thread).
//   loop only             only on the thread that runs the loop concerned
//                         (for the server: the worker loop), from a handler
//                         or a task of that loop, never from another thread
//                         while it runs. Tests that drive a loop by hand may
//                         also call in between its runs, on the same thread.
//   inside a task         loop only, and from the body of a task of that
//                         loop: the call waits (co_await) as a wait of that
//                         task.
//   one thread at a time  never from two threads at once, but the calls may
//                         move from one thread to another where something
//                         orders them (a hand-over through submit, say): a
//                         generator is built on the main thread and stepped
//                         on the worker loop.
#pragma once

#include <asio/io_context.hpp>

#include <cassert>

namespace runtime {

// In debug builds, stops the process unless the calling thread is running
// `loop` right now, inside a handler or a task of it. For the members that
// are loop only; release builds check nothing. Any thread.
inline void assert_on_loop([[maybe_unused]] asio::io_context& loop) {
  assert(loop.get_executor().running_in_this_thread() && "loop only");
}

}  // namespace runtime
