# JPEG codec throughput: libjpeg-turbo as the reference; the own codec's pair is added beside it.
scandrv_bench(bench_jpeg PkgConfig::LIBJPEG k410_jpeg)
