# LeakSanitizer's walk of the threads' own storage crashes at exit in
# some of these tests (its tracer faults). Not walking them can only
# report more, never hide a leak.
foreach(test IN LISTS ane_object_functions_test_TESTS)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "LSAN_OPTIONS=use_tls=0")
endforeach()
