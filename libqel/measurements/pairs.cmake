# The pair measurements on the time-tag stream (start-stop, correlation,
# coincidences), part of libQel. Their tests (libqel/tests/measure_*_test.cpp)
# and benchmark (bench/qel/bench_measure_pairs.cpp) are picked up by the
# folders' own globs.
target_sources(qel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/startstop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/correlation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coincidences.cpp)
