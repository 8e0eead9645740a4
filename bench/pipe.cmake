# Pipe throughput between two threads, memory and disk mode, beside memcpy of the same bytes.
scandrv_bench(bench_pipe k410_engine)
