// Print associations served at the same time: each print client prints its film over an
// association of its own while the print server answers all of them on their own threads, as
// the server's association threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/socket.h"
#include "printmgmt/print_client.h"
#include "printmgmt/print_scp.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::printmgmt {
namespace {

std::unique_ptr<DICOMDataObject> Image(int number) {
  auto image = std::make_unique<DICOMDataObject>();
  image->SetUS(0x0028, 0x0002, 1);
  image->SetStringVR(0x0028, 0x0004, "MONOCHROME2");
  image->SetUS(0x0028, 0x0010, 8);
  image->SetUS(0x0028, 0x0011, 8);
  image->SetUS(0x0028, 0x0100, 8);
  image->SetUS(0x0028, 0x0101, 8);
  image->SetUS(0x0028, 0x0102, 7);
  image->SetUS(0x0028, 0x0103, 0);
  const std::string pixels(64, static_cast<char>(number * 9));
  image->Push(
      VR::Copy(0x7FE0, 0x0010, std::as_bytes(std::span(pixels.data(), pixels.size())), vrtype::OB));
  return image;
}

TEST(PrintConcurrency, FilmsOfSeveralAssociationsAtOnceAreAllPrinted) {
  static const bool loaded = [] {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    return source && GlobalDictionary.LoadDictionary(
                         (std::string(source) + "/config/tarvo.dic").c_str()) == 1;
  }();
  ASSERT_TRUE(loaded);
  // The server keeps each image box's image in the printer_files folder of MAG0.
  const std::string folder = std::filesystem::current_path().string() + "/";
  std::ofstream(folder + "dicom.ini")
      << "[sscscp]\nMAGDevices = 1\nMAGDevice0 = " << folder << "mag0/\n";
  std::filesystem::remove_all(folder + "mag0");
  tarvo::SetConfigFile(folder + "dicom.ini");
  tarvo::SetBaseDir(folder);
  tarvo::ResetIniCache();
  tarvo::ReadMainConfig();
  tarvo::ReadServerSettings();
  tarvo::ConsoleSink.Close();
  constexpr int kClients = 4;
  auto listener = platform::ListenTcp("0", kClients, "127.0.0.1");
  ASSERT_TRUE(listener);
  const std::string port = std::to_string(listener->LocalPort());
  const int listening = listener->Release();
  const int films_before = FilmCount();

  std::atomic<int> served{0};
  std::vector<std::thread> servers;
  for (int n = 0; n < kClients; ++n) {
    servers.emplace_back([&, n] {
      ExtendedPDU_Service pdu;
      pdu.AttachRTC(&GlobalDictionary, false);
      if (pdu.Listen(listening) <= 0) return;
      PrintState state;
      int messages = 0;
      while (true) {
        DICOMCommandObject command;
        if (!pdu.Read(&command) || !PrintSCP(pdu, command, state, n + 1, "")) break;
        ++messages;
      }
      served += messages > 0;
    });
  }
  std::vector<int> results(kClients, -1);
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      std::vector<std::unique_ptr<DICOMDataObject>> images;
      for (int i = 0; i < 4; ++i) images.push_back(Image(n * 4 + i));
      results[static_cast<std::size_t>(n)] =
          DcmPrintFilm("CLIENT" + std::to_string(n), "PRINTER", "127.0.0.1", port, images,
                       "STANDARD\\2,2", "PORTRAIT", nullptr);
    });
  }
  for (auto& client : clients) client.join();
  for (auto& server : servers) server.join();
  ExtendedPDU_Service closer;
  closer.Link.AdoptListenSocket(listening);

  EXPECT_EQ(results, std::vector<int>(kClients, kPrinted));
  EXPECT_EQ(served.load(), kClients);
  EXPECT_EQ(FilmCount() - films_before, kClients);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "mag0/printer_files"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, static_cast<std::size_t>(4 * kClients));
}

}  // namespace
}  // namespace tarvo::printmgmt
