// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The shipped corvane of a portable build runs the demo job on the stand-ins, as it comes: no
// preload holds its random checkpoint offset, so the job's checkpoints are not looked at.
#include <gtest/gtest.h>

#include "corvane_version.h"
#include "tests/e2e_harness.h"

namespace {

TEST(ShippedBinaryJob, RunsTheDemoJobToItsEnd) {
    E2eJob job;
    const std::string demo = CORVANE_SOURCE_DIR "/examples/demo-job";
    job.job_xml = read_text(demo + "/vbox_job.xml");
    job.scenario = read_text(demo + "/scenario.txt");
    job.client_options = {"--checkpoint-period", "5", "--script", demo + "/client-script.txt"};
    job.timeout = 120;
    ASSERT_EQ(job.run(), 0) << job.report();
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
    EXPECT_TRUE(job.logged("corvane (" CORVANE_VERSION "): starting")) << job.report();
    EXPECT_TRUE(job.logged("called kesta_finish(0)")) << job.report();
}

}  // namespace
