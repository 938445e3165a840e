/*
 * Binds a fixed MAC address into the core proxy and a recorder as the report function, then checks
 * which pages the tracer reports and which paper it names as the previous one.
 */
#include "nuvel/reader/reader_tracer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nuvel/reader/core_proxy.h"

namespace {

std::vector<std::string> gReports;

int RecordReport(const char* mac, int previous, int paper, int part, int kind) {
  // One line per report, in argument order: address, previous paper, paper, part, kind.
  gReports.push_back(std::string(mac) + " " + std::to_string(previous) + " " + std::to_string(paper) + " " +
                     std::to_string(part) + " " + std::to_string(kind));
  return 1;
}

TEST(ReaderTracerTest, ReportsPagesWithThePreviousPaper) {
  TCoreFunctions f;
  f.GetMacAddr = [](char* buf) {
    std::strcpy(buf, "00-11-22-33-44-55");
    return 1;
  };
  TCoreProxy core;
  core.BindFunctions(f);
  gReports.clear();
  TReaderTracer tracer(core, &RecordReport);
  // No previous paper is set yet, so this report carries -1.
  tracer.ReportPage(5, 1);
  tracer.SetPreviousPaper(5);
  tracer.ReportPage(6, 3);
  // The local content document is neither reported nor remembered.
  tracer.SetPreviousPaper(kLocalContentPaper);
  tracer.ReportPage(kLocalContentPaper, 1);
  EXPECT_EQ(tracer.PreviousPaper(), 5);
  EXPECT_EQ(gReports, (std::vector<std::string>{"00-11-22-33-44-55 -1 5 1 1", "00-11-22-33-44-55 5 6 3 1"}));
}

}  // namespace
