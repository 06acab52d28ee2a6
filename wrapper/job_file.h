// Reading the job description "vbox_job.xml" of the slot directory into the machine record.
// Called once by the wrapper's start-up, main thread.
#pragma once

#include <string>
#include <vector>

struct VBOX_MACHINE;

// Reads "vbox_job.xml" (resolved through a soft link when there is one). Each known element
// fills the VBOX_MACHINE field of its name; each copy_to_shared element appends its file name
// to `copy_to_shared`. Unknown elements and stray text are logged and passed over.
// 0; ERR_FOPEN when the file cannot be opened (logged); ERR_XML_PARSE for another root element
// or a missing closing tag. Fields read before an error keep their values.
[[nodiscard]] int parse_job_file(VBOX_MACHINE& vm, std::vector<std::string>& copy_to_shared);
