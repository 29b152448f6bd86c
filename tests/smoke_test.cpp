/*
 * Opens a dump stream under nested directories, writes 100 bytes, closes it, then waits for at
 * least five log lines and prints them.
 */
#include "pcm_dump_cust.h"
#include "log_capture.h"
#include <gtest/gtest.h>
TEST(Smoke, OpenWriteClose) {
  auto& log = LogCapture::Install();
  FILE* fp = audio_dump_file_open("smoke_out/a/b.pcm");
  ASSERT_NE(fp, nullptr);
  char buf[100] = {1, 2, 3};
  audio_dump_file_write(buf, sizeof buf, fp);
  audio_dump_file_close(fp);
  ASSERT_TRUE(log.WaitFor([](const std::vector<LogLine>& l) { return l.size() >= 5; }));
  for (auto& l : log.Lines()) printf("%d %s %s\n", l.priority, l.tag.c_str(), l.message.c_str());
}
