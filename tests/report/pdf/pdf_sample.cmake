# pdf_sample writes a two-page sample of the PDF writer's output (tests/report/pdf/pdf_sample.cpp).
add_executable(pdf_sample ${CMAKE_SOURCE_DIR}/tests/report/pdf/pdf_sample.cpp)
target_link_libraries(pdf_sample PRIVATE xk)
xk_test_code(pdf_sample)
add_dependencies(xk_tests pdf_sample)
xk_test_paths(XK_PDF_SAMPLE "$<TARGET_FILE:pdf_sample>")
