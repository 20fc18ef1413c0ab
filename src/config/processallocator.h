#pragma once

#ifdef __GLIBC__
#include <malloc.h>
#endif

/**
 * The allocator settings the service runs with, set once at the start of
 * main(), before any thread exists, and the one thing it asks of the
 * allocator later. The benchmarks set the same, so that they measure what
 * the service runs.
 */
class ProcessAllocator
{
public:
    static void configure()
    {
#ifdef __GLIBC__
        // Transfer buffers of several MiB come and go on every worker
        // thread. With glibc's default, each one freed raises the limit
        // below which such buffers come from the thread's heap, where freed
        // memory stays with the process: a long run's RSS climbed step by
        // step with every new peak. A fixed limit gives them back when
        // freed. It sits above a default FileRead's reply (512 KiB), which a
        // stream of reads reuses from the heap at once; mapping and
        // unmapping each of those cost a single connection a fifth of its
        // speed.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        // A listing's answer is millions of small blocks (a hash node per
        // key of every entry's record), freed after it was sent. Kept aside
        // unmerged (glibc's fast bins), they were merged all at once by the
        // next request of a larger block, a walk through memory in the order
        // they were freed that cost about a third of a repeated listing of a
        // large folder and as much again of freeing it; worker threads paid
        // it in their own arenas. Merged as they are freed, the next answer
        // is carved from whole runs of memory. Each thread's cache of
        // recently freed blocks stays.
        mallopt(M_MXFAST, 0);
#endif
    }

    /**
     * Gives the pages of freed memory back to the system. glibc keeps them
     * in the process unless they border the top of a heap; a request that
     * freed hundreds of MiB of small blocks (the answer to a listing of
     * 100,000 entries) would otherwise leave the process that much larger
     * for good. It walks every heap, so it is for after such requests only.
     */
    static void returnFreedPages()
    {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
};
