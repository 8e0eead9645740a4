# Image-process stage throughput on A4 300 dpi pages, each beside memcpy of the same bytes.
scandrv_bench(bench_stages k410_engine)
