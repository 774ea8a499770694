# fuzz_site_requests: the site's request handlers, in-process, on any request (see its source).
# Built and run like every fuzz target (tests/fuzz/CMakeLists.txt, scripts/fuzz.sh); its seeds are
# corpus/site_requests/.
if(TARGET korvanesti_site_core)
    cs_add_fuzz_target(fuzz_site_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_site_requests.cpp
        LIBS korvanesti_site_core CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/site_requests)
endif()
