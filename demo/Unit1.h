// Unit1: the main window of Testbed. A log memo shows what the IRC client
// reports; edit fields hold a target (channel or nick) and a message; the
// buttons connect (ident responder first), join, part, send, send raw
// commands and convert between long and dotted IP addresses.
#pragma once

#include <chatwire/chatwire.h>
#include <forms/Forms.h>
#include <forms/StdCtrls.h>
#include <ident/ident.h>

#include <map>

class TForm1 : public cw::TForm {
  CW_CLASSINFO()
public:
  // The parts of the stored design, created and stored here by the reader.
  cw::TEdit* Edit1 = nullptr;
  cw::TButton* Button1 = nullptr;
  cw::TButton* Button2 = nullptr;
  cw::Tident* ident1 = nullptr;
  cw::TButton* Button3 = nullptr;
  cw::TButton* Button4 = nullptr;
  cw::TChatwire* irc1 = nullptr;
  cw::TEdit* Edit2 = nullptr;
  cw::TButton* Button5 = nullptr;
  cw::TButton* Button6 = nullptr;
  cw::TEdit* Edit3 = nullptr;
  cw::TButton* Button7 = nullptr;
  cw::TLabel* Label1 = nullptr;
  cw::TEdit* sendto = nullptr;
  cw::TButton* Button8 = nullptr;
  cw::TMemo* Memo1 = nullptr;

  // Handlers, bound by the stored design.
  void Button3Click(cw::TObject* Sender);
  void Button1Click(cw::TObject* Sender);
  void Button2Click(cw::TObject* Sender);
  void irc1RawData(cw::TObject* Sender, const cw::String& RawData);
  void Button4Click(cw::TObject* Sender);
  void irc1Ping(cw::TObject* Sender, const cw::String& AutoReply, const cw::String& RawData);
  void irc1PrivateMsg(cw::TObject* Sender, const cw::String& From, const cw::String& shortfrom, const cw::String& priv,
                      const cw::String& messages, const cw::String& RawData);
  void irc1ChannelMsg(cw::TObject* Sender, const cw::String& From, const cw::String& shortfrom, const cw::String& Chan,
                      const cw::String& messages, const cw::String& RawData);
  void irc1JoinMsg(cw::TObject* Sender, const cw::String& From, const cw::String& shortfrom, const cw::String& chan,
                   const cw::String& RawData);
  void irc1QuitMsg(cw::TObject* Sender, const cw::String& From, const cw::String& shortfrom, const cw::String& QuitMsg,
                   const cw::String& RawData);
  void irc1Connected(cw::TObject* Sender, cw::TCustomWinSocket* Socket);
  void irc1PartMsg(cw::TObject* Sender, const cw::String& From, const cw::String& shortfrom, const cw::String& chan,
                   const cw::String& RawData);
  void irc1433(cw::TObject* Sender, const cw::String& NickInUse, const cw::String& RawData);
  void irc1332(cw::TObject* Sender, const cw::String& chan, const cw::String& topic, const cw::String& RawData);
  void Button5Click(cw::TObject* Sender);
  void Button6Click(cw::TObject* Sender);
  void Button7Click(cw::TObject* Sender);
  void Button8Click(cw::TObject* Sender);
  void irc1NickChange(cw::TObject* Sender, const cw::String& OldNickLong, const cw::String& OldNickShort,
                      const cw::String& NewNick, const cw::String& RawData);

  // Creates the window from its stored design.
  explicit TForm1(cw::TComponent* AOwner);
  // Creates the window from another design of the same class (a test's
  // copy pointing at other ports, say).
  TForm1(cw::TComponent* AOwner, const cw::String& design);

private:
  void Log(const cw::String& line);
  // How often the server refused each nickname since Connect was clicked.
  std::map<cw::String, int> FRefused;
};

// The main window.
extern TForm1* Form1;

// The stored design of TForm1 (JSON), as compiled into the program.
const cw::String& Form1Design();
