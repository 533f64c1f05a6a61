#pragma once
// The account and token service client: everything the main program uses from it.
//
//   errors and records   InvalidTokenError, OAuthTokens, LoginFlowResult     (oauth/tokens.h)
//   saved tokens         save_tokens, load_saved_tokens, clear_saved_tokens  (oauth/tokens.h)
//   validity, refresh    _token_is_still_valid, get_valid_token,
//                        force_refresh_token, refresh_tokens                 (oauth/refresh.h)
//   browser login        run_login_flow, LoginFlowOptions                    (oauth/login.h)
//   lookups              fetch_user_id_from_token, fetch_tarnwell_account    (oauth/lookups.h)
//   settings             _env_default, resolve_oauth_base_url,
//                        resolve_oauth_client_id, resolve_frontend_base_url  (oauth/settings.h)
//
// Every operation is synchronous and blocks the calling thread; nothing prints.

#include "oauth/login.h"
#include "oauth/lookups.h"
#include "oauth/refresh.h"
#include "oauth/settings.h"
#include "oauth/tokens.h"
