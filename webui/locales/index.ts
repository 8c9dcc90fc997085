/**
 * Every visible text of the Web UI. Simplified Chinese only; there is no language switch.
 * Leaves are fixed texts or functions of one value. `Chat.Initd0`–`Chat.Initd4` are Markdown.
 */
export const Locale = {
  Chat: {
    SubTitle: (value: number | string) => "共 " + String(value) + " 条",
    Actions: {
      ChatList: "查看消息列表",
      Export: "导出聊天记录",
      Copy: "复制",
      Stop: "停止",
    },
    Initd0: "### ✨ **对话使用指南**\n\n 请输入问题❓，助手结合对话和记录的信息回答问题",
    Initd1: "### ✨ **指令使用指南**\n\n 基础操作：🌏外部操作；🌐网页操作；💻系统操作；🧰工具；🔍文件搜索；\n\n 自由组合**基础操作**，创建执行流，完成复杂的任务。\n\n创建[🦞Agent任务](input@执行Agent任务“x”)，让大模型 **自主** 创建 执行流 完成任务\n\n将 **执行流** 保存为，可**持续** **稳定** **复用**的对象，称作指令[⚡查看指令](submit@查看指令 '')。\n 让执行流 **定时** 跑起来[📅查看任务](submit@查看任务 '') *(指令和任务不支持通过大模型调用)*",
    Initd2: "### ✨ **记忆使用指南**\n\n 请输出需要永久记忆🧠的信息，记忆的信息在指令和对话中即时生效",
    Initd3: "### ✨ **学习使用指南**\n\n 将助手无法理解的信息，按\"【语句】==【对应解释】\"的格式发送给助手，助手将尝试进行学习\n",
    Initd4: "### ✨ **Agent使用指南**\n\n Agent可以读写文件📁，操作浏览器🌐\n\n请直接输入任务内容，🤖Agent会自主规划完成任务\n\n建议：💡如果任务中涉及浏览器操作，建议指定要访问的网站或链接地址\n避免Agent过度发散，浪费大量token💰",
    Typing0: "正在处理…",
    Typing1: "正在执行…",
    Typing2: "正在记忆…",
    Typing3: "正在学习…",
    Input0: "请输入问题..",
    Input1: "请输入指令.. \nTab 快捷输入中文双引号，↑ 快捷输入上一条指令\n以“+”开头接着执行",
    Input2: "请输入需要记忆的信息..",
    Input3: "请输入待学习的内容..",
    Input4: "请输入任务内容..",
    Send: "发送",
  },
  Export: {
    Title: "导出记录",
    Copy: "全部复制",
    Download: "下载文件",
    Steps: {
      Select: "选取",
      Preview: "预览",
    },
    Image: {
      Toast: "正在生成图片",
    },
  },
  Select: {
    Search: "搜索消息",
    All: "选中全部",
    Clear: "清除选中",
  },
  Settings: {
    Title: "设置",
    SubTitle: "设置选项",
    Danger: {
      Clear: {
        Title: "清除用户数据",
        SubTitle: "清理前请先备份",
        Action0: "指令信息",
        Action1: "记录信息",
        Action3: "重置",
        Confirm: "确认清除指令数据？",
        Confirm2: "确认重置应用？将删除所用用户对话和设置",
        Success: "清除成功",
      },
    },
    Bigmodel: {
      Title: "模型服务商",
      Fuwutitle: "模型服务地址",
      BaseURL: "Base_url",
      Apititle: "大模型API-Key",
      Apikey: "API-Key",
      Textm: "文本对话：",
      Imginfom: "图片理解：",
      Voicem: "语音生成：",
      Imagem: "图片生成：",
      Tokens: "累计使用Token：",
      Thinking: "思考：",
      ModTitle: "模型选择",
      ModsubTitle: "借用其它服务商的模型使用{{模型服务商}}",
      ModTextplaceholder: "{{deepseek}}",
      ModImgInfoplaceholder: "{{小米MIMO}}",
      ModVoiceplaceholder: "{{阿里云百炼}}",
      ModImageplaceholder: "{{阿里云百炼}}",
    },
    FontSize: {
      Title: "字体大小",
      SubTitle: "聊天内容的字体大小",
    },
    FontFamily: {
      Title: "对话字体",
      SubTitle: "黑体、楷体、隶书...",
      Placeholder: "默认字体",
    },
    Update: {
      Version: (value: number | string) => "当前版本：" + String(value),
      IsLatest: "已是最新版本",
      CheckUpdate: "检查更新",
      IsChecking: "正在检查更新...",
      IsCheckact: "正在检查...",
      FoundUpdate: (value: number | string) => "发现新版本：" + String(value),
      GoToUpdate: "更新",
    },
    Theme: "主题",
    Sync: {
      LocalState: "用户数据",
      Ndata: "指令和记录数据，暂无数据",
      LearnLen: (value: number | string) => "指令和记录数据：" + String(value) + " KB",
      ExportFailed: "导出失败",
      ExportSuccess: "导出成功",
      ImportFailed: "导入失败",
      ImportSuccess: "导入成功",
    },
    Auto: {
      Title: "开机自启动",
      SubTitle: "开机启动后台服务，存在任务时建议开启",
      BootSuccess: "开启开机自启",
      NOBootSuccess: "关闭开机自启",
      BootFailed: "开启错误",
      NOBootFailed: "关闭错误",
    },
  },
  Copy: {
    Success: "已写入剪切板",
    Failed: "复制失败，请赋予剪切板权限",
  },
  Download: {
    Success: "内容已下载到您的目录。",
    Failed: "下载失败。",
  },
  Context: {
    Clear: "上下文已清除",
    Revert: "恢复上下文",
  },
  UI: {
    Confirm: "确认",
    Cancel: "取消",
    Close: "关闭",
    Export: "导出",
    Import: "导入",
  },
  Exporter: {
    Description: {
      Title: "导出记录仅作留存分享使用，无法再次导入",
    },
  },
} as const;

